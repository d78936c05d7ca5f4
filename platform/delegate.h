// Delegates (callback interfaces with a single Invoke, such as completion handlers) made from
// a C++ callable:
//
//   auto h = make_delegate<AsyncActionCompletedHandler>(
//       [](IAsyncAction* op, AsyncStatus status) { ... });
//
// The callable gets Invoke's arguments. It may return an HRESULT, which Invoke returns;
// otherwise Invoke returns S_OK. An exception becomes the failing HRESULT (to_hresult()).
#pragma once

#include <type_traits>
#include <utility>

#include "platform/implements.h"

namespace orvelle {

template <class H, class F, class Sig = decltype(&H::Invoke)>
class delegate;

template <class H, class F, class C, class... A>
class delegate<H, F, HRESULT (C::*)(A...) noexcept> final
    : public implements<delegate<H, F, HRESULT (C::*)(A...) noexcept>, H> {
 public:
  explicit delegate(F f) : f_(std::move(f)) {}

  HRESULT Invoke(A... args) noexcept override try {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, A...>, HRESULT>) {
      return f_(args...);
    } else {
      f_(args...);
      return S_OK;
    }
  } catch (...) {
    return to_hresult();
  }

 private:
  F f_;
};

template <class H, class F>
com_ptr<H> make_delegate(F&& f) {
  return make<delegate<H, std::decay_t<F>>>(std::forward<F>(f));
}

}  // namespace orvelle
