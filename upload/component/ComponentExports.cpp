// The two entry points of libOrvelleKel.so: the platform's activation asks
// DllGetActivationFactory for the factory of a runtime class by its full name.
#include "orvelle/OrvelleKel.h"
#include "orvelle/export.h"
#include "platform/activation_factory.h"

ORVELLE_API HRESULT DllGetActivationFactory(HSTRING name, IActivationFactory** factory) {
  return orvelle::get_activation_factory(name, factory, {});
}

ORVELLE_API HRESULT DllCanUnloadNow() {
  return orvelle::can_unload_now();
}
