// libOrvelleTest.so: the runtime class OrvelleTest.Widget, written the way the real
// components are written.
#include <cstring>
#include <new>
#include <stdexcept>

#include "orvelle/debug_output.h"
#include "orvelle/hstring.h"
#include "platform/activation_factory.h"
#include "platform/implements.h"
#include "test_widget.h"

// Name of the widget ActivateInstance makes; a second build of this library, placed beside
// the platform library, uses another one so that tests can tell which copy was loaded.
#ifndef ORVELLE_TEST_DEFAULT_NAME
#define ORVELLE_TEST_DEFAULT_NAME u"default"
#endif
// The namespace of the classes, which names the library file; a third build uses another one.
#ifndef ORVELLE_TEST_NAMESPACE
#define ORVELLE_TEST_NAMESPACE u"OrvelleTest"
#endif

namespace {

using orvelle::hstring;

// Implements a small closable widget and the factory that makes it, reporting errors as HRESULTs.
// DllGetActivationFactory leads to the factory, whose ActivateInstance makes a widget with the
// default name and whose CreateNamed takes the name from the caller. The widget's methods other
// than Close start with check_closed, which works with the begin_close call in Close. They and the
// factory methods are function try blocks, because an exception leaving a noexcept method would
// terminate the process.
class Widget final : public orvelle::implements<Widget, IWidget, IClosable> {
 public:
  static constexpr const char16_t* runtime_class_name = ORVELLE_TEST_NAMESPACE u".Widget";

  explicit Widget(hstring name) : name_(std::move(name)) {}

  HRESULT Add(int32_t a, int32_t b, int32_t* sum) noexcept override try {
    check_closed();
    if (!sum) throw std::invalid_argument("sum");
    *sum = a + b;
    return S_OK;
  } catch (...) {
    // Takes no argument, so it has to run inside the handler, while the exception is still the
    // current one.
    return orvelle::to_hresult();
  }

  HRESULT Fail(int32_t kind) noexcept override try {
    check_closed();
    switch (kind) {
      case 0:
        orvelle::throw_hresult(E_ACCESSDENIED);
      case 1:
        throw std::bad_alloc();
      case 2:
        throw std::invalid_argument("kind");
      case 3:
        throw std::runtime_error("kind");
      case 4:
        throw 4;
    }
    return S_OK;
  } catch (...) {
    return orvelle::to_hresult();
  }

  // Detaches from a temporary hstring, so name_ keeps its value for later calls and the caller
  // owns the returned handle.
  HRESULT get_Name(HSTRING* name) noexcept override try {
    check_closed();
    if (!name) throw std::invalid_argument("name");
    *name = hstring(name_).detach();
    return S_OK;
  } catch (...) {
    return orvelle::to_hresult();
  }

  HRESULT Reverse(uint32_t length, const uint8_t* data, uint32_t* resultLength,
                  uint8_t** result) noexcept override try {
    check_closed();
    // Null data is accepted only when length is 0.
    if (!resultLength || !result || (length && !data)) throw std::invalid_argument("array");
    *resultLength = 0;
    *result = nullptr;
    if (length == 0) return S_OK;
    // The caller owns this array and frees it with CoTaskMemFree. If allocation fails, the outputs
    // already hold 0 and null.
    auto* out = static_cast<uint8_t*>(CoTaskMemAlloc(length));
    if (!out) throw std::bad_alloc();
    // With length 3 and bytes 1, 2, 3, i = 0 reads data[2], giving 3, 2, 1.
    for (uint32_t i = 0; i < length; ++i) out[i] = data[length - 1 - i];
    *resultLength = length;
    *result = out;
    return S_OK;
  } catch (...) {
    return orvelle::to_hresult();
  }

  HRESULT Close() noexcept override {
    // A repeated Close succeeds without logging again.
    if (!begin_close()) return S_OK;
    // Must come before the clear below, since the message contains the name.
    OutputDebugStringW((u"Widget closed: " + std::u16string(name_.view()) + u"\n").c_str());
    name_.clear();
    return S_OK;
  }

 private:
  hstring name_;
};

class WidgetFactory final
    : public orvelle::implements<WidgetFactory, IActivationFactory, IWidgetFactory> {
 public:
  static constexpr const char16_t* runtime_class_name =
      ORVELLE_TEST_NAMESPACE u".__WidgetActivationFactory";

  HRESULT ActivateInstance(IInspectable** instance) noexcept override try {
    if (!instance) throw std::invalid_argument("instance");
    // Held as IWidget so that detach yields a pointer that converts to IInspectable, passing the
    // reference to the caller.
    orvelle::com_ptr<IWidget> w = orvelle::make<Widget>(hstring(ORVELLE_TEST_DEFAULT_NAME));
    *instance = w.detach();
    return S_OK;
  } catch (...) {
    return orvelle::to_hresult();
  }

  HRESULT CreateNamed(HSTRING name, IWidget** widget) noexcept override try {
    if (!widget) throw std::invalid_argument("widget");
    *widget = orvelle::com_ptr<IWidget>(orvelle::make<Widget>(hstring::copy_of(name))).detach();
    return S_OK;
  } catch (...) {
    return orvelle::to_hresult();
  }
};

}  // namespace

// The table key is built from the same namespace macro as Widget's runtime_class_name; keep the
// two equal when renaming the class.
ORVELLE_API HRESULT DllGetActivationFactory(HSTRING name, IActivationFactory** factory) {
  return orvelle::get_activation_factory(
      name, factory, {{ORVELLE_TEST_NAMESPACE u".Widget", &orvelle::make_factory<WidgetFactory>}});
}

ORVELLE_API HRESULT DllCanUnloadNow() {
  return orvelle::can_unload_now();
}
