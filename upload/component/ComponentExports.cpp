// The two entry points of libOrvelleKel.so: the platform's activation asks
// DllGetActivationFactory for the factory of a runtime class by its full name.
// KelUploadInputStream has no factory: only the library itself makes it.
#include "KelFileUploadTaskActivationFactory.h"
#include "orvelle/export.h"
#include "platform/activation_factory.h"

using namespace OrvelleKel;

ORVELLE_API HRESULT DllGetActivationFactory(HSTRING name, IActivationFactory** factory) {
  return orvelle::get_activation_factory(
      name, factory,
      {{RuntimeClass_OrvelleKel_KelFileUploadTask,
        &orvelle::make_factory<__KelFileUploadTaskActivationFactory>}});
}

ORVELLE_API HRESULT DllCanUnloadNow() {
  return orvelle::can_unload_now();
}
