// The one base class for runtime classes and every other reference-counted object.
//
//   class Widget final : public orvelle::implements<Widget, IWidget, IClosable> { ... };
//   com_ptr<Widget> w = orvelle::make<Widget>(args...);
//
// implements<D, I...> derives from the listed interfaces and gives D:
// - the reference count (atomic; the object deletes itself as D at zero), created at 1 by
//   make<D>(), which is the only way to construct one;
// - QueryInterface over I..., plus IUnknown and IAgileObject (the object's identity: every
//   object is free-threaded and agile, there is no marshaling), IInspectable (the first listed
//   interface that derives from it) and IWeakReferenceSource, which every object supports;
// - IInspectable: GetIids lists I..., GetRuntimeClassName returns D::runtime_class_name when D
//   declares `static constexpr const char16_t* runtime_class_name`, GetTrustLevel BaseTrust;
// - the closed state: begin_close() (true for the first caller only), is_closed() and
//   check_closed(), which raises RO_E_CLOSED. When D implements IClosable, the release of the
//   last reference runs D::Close() before deleting the object, so Close need not be repeated
//   in the destructor. That Close must not keep a reference to the object.
//
// Applications implement their own interfaces with orvelle/app_implements.h, whose IInspectable
// part this base shares.
//
// Listed interfaces derive directly from IUnknown or IInspectable; D must not list
// IWeakReferenceSource (it is always there). D writes its ABI methods `noexcept`, with a
// function-try-block whose handler returns to_hresult().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "orvelle/app_implements.h"
#include "orvelle/closable.h"
#include "orvelle/com_ptr.h"
#include "orvelle/hresult.h"
#include "orvelle/memory.h"
#include "orvelle/unknown.h"
#include "orvelle/weak_reference.h"
#include "orvelle/winstring.h"

namespace orvelle {

namespace detail {

// Number of objects made with implements<> alive in this process; DllCanUnloadNow helper.
inline std::atomic<uint32_t>& live_objects() noexcept {
  static std::atomic<uint32_t> count{0};
  return count;
}

inline bool increment_if_alive(std::atomic<uint32_t>& strong) noexcept {
  uint32_t c = strong.load(std::memory_order_relaxed);
  while (c != 0) {
    if (strong.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The weak reference of one object. It holds the object's identity and the address of its
// strong count, both valid only until the object detaches them (under m_) in its final
// release; Resolve revives the object only while the strong count is not zero.
class weak_ref final : public IWeakReference {
 public:
  weak_ref(IUnknown* target, std::atomic<uint32_t>* strong) noexcept
      : target_(target), strong_(strong) {}

  HRESULT QueryInterface(const GUID& iid, void** object) noexcept override {
    if (!object) return E_POINTER;
    if (iid == guid_of<IUnknown>() || iid == guid_of<IWeakReference>() ||
        iid == guid_of<IAgileObject>()) {
      AddRef();
      *object = static_cast<IWeakReference*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() noexcept override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() noexcept override {
    const uint32_t n = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

  HRESULT Resolve(const GUID& iid, IInspectable** object) noexcept override {
    if (!object) return E_POINTER;
    *object = nullptr;
    IUnknown* alive = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (target_ && increment_if_alive(*strong_)) alive = target_;
    }
    if (!alive) return S_OK;
    const HRESULT hr = alive->QueryInterface(iid, reinterpret_cast<void**>(object));
    alive->Release();
    return hr;
  }

  void detach() noexcept {
    std::lock_guard<std::mutex> lock(m_);
    target_ = nullptr;
    strong_ = nullptr;
  }

 private:
  ~weak_ref() = default;

  std::mutex m_;
  IUnknown* target_;
  std::atomic<uint32_t>* strong_;
  std::atomic<uint32_t> count_{1};  // the object's own reference plus every handed-out one
};

// Reference count, QueryInterface, weak references and the closed state.
template <class D, class... I>
class implements_core : public I..., public IWeakReferenceSource {
  static_assert(sizeof...(I) > 0, "list at least one interface");
  using first_interface = typename detail::first_of<I...>::type;

 public:
  HRESULT QueryInterface(const GUID& iid, void** object) noexcept override {
    if (!object) return E_POINTER;
    IUnknown* found = find_interface(iid);
    *object = found;
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    return S_OK;
  }
  uint32_t AddRef() noexcept override {
    return strong_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  uint32_t Release() noexcept override {
    const uint32_t n = strong_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) final_release();
    return n;
  }

  HRESULT GetWeakReference(IWeakReference** weakReference) noexcept override {
    if (!weakReference) return E_POINTER;
    detail::weak_ref* w = weak_.load(std::memory_order_acquire);
    if (!w) {
      auto* made = new (std::nothrow) detail::weak_ref(identity(), &strong_);
      if (!made) {
        *weakReference = nullptr;
        return E_OUTOFMEMORY;
      }
      if (weak_.compare_exchange_strong(w, made, std::memory_order_acq_rel))
        w = made;
      else
        made->Release();
    }
    w->AddRef();
    *weakReference = w;
    return S_OK;
  }

  // The object's IUnknown identity (not AddRef'd).
  IUnknown* identity() noexcept { return static_cast<first_interface*>(static_cast<D*>(this)); }
  // A new strong reference to this object.
  com_ptr<D> get_strong() noexcept { return com_ptr<D>(static_cast<D*>(this)); }

 protected:
  implements_core() noexcept { live_objects().fetch_add(1, std::memory_order_relaxed); }
  ~implements_core() { live_objects().fetch_sub(1, std::memory_order_relaxed); }
  implements_core(const implements_core&) = delete;
  implements_core& operator=(const implements_core&) = delete;

  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  void check_closed() const {
    if (is_closed()) throw hresult_error(RO_E_CLOSED);
  }
  // Marks the object closed; true only for the first caller, which then releases.
  bool begin_close() noexcept { return !closed_.exchange(true, std::memory_order_acq_rel); }

 private:
  IUnknown* find_interface(const GUID& iid) noexcept {
    D* self = static_cast<D*>(this);
    if (IUnknown* found = find_listed<D, I...>(self, iid)) return found;
    if (iid == guid_of<IUnknown>() || iid == guid_of<IAgileObject>()) return identity();
    if (iid == guid_of<IWeakReferenceSource>()) return static_cast<IWeakReferenceSource*>(this);
    if (iid == guid_of<IInspectable>()) return find_inspectable<D, I...>(self);
    return nullptr;
  }

  void final_release() noexcept {
    detail::weak_ref* w = weak_.load(std::memory_order_acquire);
    if (w) w->detach();
    D* self = static_cast<D*>(this);
    if constexpr (std::is_base_of_v<IClosable, D>) {
      strong_.store(1, std::memory_order_relaxed);  // Close may briefly reference the object
      static_cast<IClosable*>(self)->Close();
    }
    delete self;
    if (w) w->Release();
  }

  std::atomic<uint32_t> strong_{1};
  std::atomic<detail::weak_ref*> weak_{nullptr};
  std::atomic<bool> closed_{false};
};

}  // namespace detail

// IInspectable's methods come from orvelle/app_implements.h's layer, shared with applications.
template <class D, class... I>
class implements : public detail::with_inspectable<detail::implements_core<D, I...>, D, I...> {};

// Makes a D; the only way to construct a class derived from implements<>.
template <class D, class... Args>
com_ptr<D> make(Args&&... args) {
  return com_ptr<D>(new D(std::forward<Args>(args)...), take_ownership);
}

// DllCanUnloadNow for a component library: S_OK when no object is alive, else S_FALSE.
inline HRESULT can_unload_now() noexcept {
  return detail::live_objects().load(std::memory_order_relaxed) == 0 ? S_OK : S_FALSE;
}

}  // namespace orvelle
