// The two entry points of libOrvelleMusicRecognition.so: the platform's activation asks
// DllGetActivationFactory for the factory of each runtime class by its full name.
#include "MelodyCapturer.h"
#include "MelodyRecognizer.h"
#include "orvelle/export.h"
#include "platform/activation_factory.h"

using namespace OrvelleMusicRecognition;

ORVELLE_API HRESULT DllGetActivationFactory(HSTRING name, IActivationFactory** factory) {
  return orvelle::get_activation_factory(
      name, factory,
      {
          {RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer,
           &orvelle::make_factory<__MelodyRecognizerActivationFactory>},
          {RuntimeClass_OrvelleMusicRecognition_MelodyCapturer,
           &orvelle::make_factory<__MelodyCapturerActivationFactory>},
          // Each further runtime class of the library adds its line here:
          // {RuntimeClass_OrvelleMusicRecognition_<Class>, &orvelle::make_factory<...>},
      });
}

ORVELLE_API HRESULT DllCanUnloadNow() {
  return orvelle::can_unload_now();
}
