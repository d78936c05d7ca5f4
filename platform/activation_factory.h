// Writing a component library's activation exports.
//
//   class WidgetFactory final : public implements<WidgetFactory, IActivationFactory> {...};
//
//   ORVELLE_API HRESULT DllGetActivationFactory(HSTRING name, IActivationFactory** factory) {
//     return orvelle::get_activation_factory(name, factory,
//                                            {{u"OrvelleX.Widget", &make_factory<WidgetFactory>}});
//   }
//   ORVELLE_API HRESULT DllCanUnloadNow() { return orvelle::can_unload_now(); }
//
// The platform loads lib<Namespace>.so for a class "Namespace.Class" and asks it through
// DllGetActivationFactory; the library answers REGDB_E_CLASSNOTREG for names it does not know.
#pragma once

#include <initializer_list>
#include <string_view>

#include "orvelle/activation.h"
#include "orvelle/com_ptr.h"
#include "orvelle/winstring.h"
#include "platform/implements.h"

namespace orvelle {

struct activatable_class {
  const char16_t* name;  // full runtime class name
  com_ptr<IActivationFactory> (*make_factory)();
};

template <class F>
com_ptr<IActivationFactory> make_factory() {
  return make<F>();
}

// DllGetActivationFactory over a table of classes: a new factory for the class called
// `name`, REGDB_E_CLASSNOTREG for an unknown name, E_INVALIDARG for a null `factory`.
inline HRESULT get_activation_factory(HSTRING name, IActivationFactory** factory,
                                      std::initializer_list<activatable_class> classes) noexcept
    try {
  if (!factory) return E_INVALIDARG;
  *factory = nullptr;
  uint32_t length = 0;
  const char16_t* raw = WindowsGetStringRawBuffer(name, &length);
  const std::u16string_view wanted(raw, length);
  for (const activatable_class& c : classes) {
    if (wanted == c.name) {
      *factory = c.make_factory().detach();
      return S_OK;
    }
  }
  return REGDB_E_CLASSNOTREG;
} catch (...) {
  return to_hresult();
}

}  // namespace orvelle
