// com_ptr<T>: owning smart pointer for reference-counted interfaces (and for concrete classes
// made with the platform's base, whose AddRef/Release/QueryInterface are unambiguous). Holds
// one counted reference, or none.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "orvelle/guid.h"
#include "orvelle/hresult.h"
#include "orvelle/unknown.h"

namespace orvelle {

struct take_ownership_t {};
// Tag for adopting a reference without AddRef: com_ptr<T> p{raw, take_ownership}.
inline constexpr take_ownership_t take_ownership{};

template <class T>
class com_ptr final {
 public:
  com_ptr() noexcept = default;
  com_ptr(std::nullptr_t) noexcept {}
  // Shares the reference: AddRefs `p`.
  explicit com_ptr(T* p) noexcept : p_(p) { add_ref(); }
  com_ptr(T* p, take_ownership_t) noexcept : p_(p) {}
  com_ptr(const com_ptr& o) noexcept : p_(o.p_) { add_ref(); }
  com_ptr(com_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  com_ptr(const com_ptr<U>& o) noexcept : p_(o.get()) {
    add_ref();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  com_ptr(com_ptr<U>&& o) noexcept : p_(o.detach()) {}
  ~com_ptr() { release(); }

  com_ptr& operator=(com_ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Releases what is held and returns the slot for an out-parameter.
  T** put() noexcept {
    release();
    return &p_;
  }
  void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
  // Adopts `p` without AddRef.
  void attach(T* p) noexcept {
    release();
    p_ = p;
  }
  // Gives up the reference without Release.
  T* detach() noexcept { return std::exchange(p_, nullptr); }
  // Shares the reference into an out-parameter (AddRef).
  void copy_to(T** out) const noexcept {
    *out = p_;
    add_ref();
  }

  // The object's interface U; raises E_NOINTERFACE (hresult_error) when it has none.
  template <class U>
  com_ptr<U> as() const {
    com_ptr<U> r;
    if (!p_) throw_hresult(E_POINTER);
    check_hresult(p_->QueryInterface(guid_of<U>(), r.put_void()));
    return r;
  }
  // The object's interface U, or null.
  template <class U>
  com_ptr<U> try_as() const noexcept {
    com_ptr<U> r;
    if (p_) p_->QueryInterface(guid_of<U>(), r.put_void());
    return r;
  }

  friend bool operator==(const com_ptr& a, const com_ptr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const com_ptr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }
#if __cplusplus < 202002L  // C++20 derives these from the two above
  friend bool operator==(std::nullptr_t, const com_ptr& a) noexcept {
    return a.p_ == nullptr;
  }
  friend bool operator!=(const com_ptr& a, const com_ptr& b) noexcept {
    return a.p_ != b.p_;
  }
  friend bool operator!=(const com_ptr& a, std::nullptr_t) noexcept {
    return a.p_ != nullptr;
  }
  friend bool operator!=(std::nullptr_t, const com_ptr& a) noexcept {
    return a.p_ != nullptr;
  }
#endif

 private:
  void add_ref() const noexcept {
    if (p_) p_->AddRef();
  }
  void release() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

  T* p_ = nullptr;
};

}  // namespace orvelle
