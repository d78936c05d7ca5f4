// Application helpers for activation.
#pragma once

#include <string>
#include <string_view>

#include "orvelle/activation.h"
#include "orvelle/com_ptr.h"
#include "orvelle/hstring.h"
#include "orvelle/utf.h"

namespace orvelle {

// The activation factory of `className` as interface F; raises the failing HRESULT.
template <class F = IActivationFactory>
com_ptr<F> get_activation_factory(std::u16string_view className) {
  hstring name(className);
  com_ptr<F> factory;
  check_hresult(RoGetActivationFactory(name.get(), guid_of<F>(), factory.put_void()));
  return factory;
}

// A new instance of `className` made without arguments, as interface T.
template <class T = IInspectable>
com_ptr<T> activate(std::u16string_view className) {
  com_ptr<IInspectable> instance;
  check_hresult(get_activation_factory(className)->ActivateInstance(instance.put()));
  if (!instance) throw_hresult(E_POINTER);
  return instance.template as<T>();
}

// The same with a UTF-8 class name.
template <class F = IActivationFactory>
com_ptr<F> get_activation_factory(std::string_view className) {
  return get_activation_factory<F>(std::u16string_view(to_utf16(className)));
}
template <class T = IInspectable>
com_ptr<T> activate(std::string_view className) {
  return activate<T>(std::u16string_view(to_utf16(className)));
}

}  // namespace orvelle
