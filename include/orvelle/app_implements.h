// The one base for the objects an application hands to the libraries: a progress callback, a
// capture sink, any interface of include/orvelle/ that the application implements.
//
//   class Progress final : public orvelle::app_implements<Progress, IKelUploadProgressCallback> {
//    public:
//     HRESULT OnProgress(int64_t progress, KelUploadRecord record,
//                        int32_t* result) noexcept override { ...; return S_OK; }
//   };
//   orvelle::com_ptr<Progress> p = orvelle::make_app_object<Progress>(args...);
//   factory->CreateInstance(path, record, p.get(), task.put());
//
// app_implements<D, I...> derives from the listed interfaces and gives D:
// - the reference count (atomic, so the libraries may hold and release the object on any of
//   their threads); make_app_object<D>() creates the object with one reference, owned by the
//   com_ptr it returns, and the release of the last one deletes it as D;
// - QueryInterface over I..., plus IUnknown and IAgileObject (the object's identity: the
//   libraries call it on their own threads without marshaling) and IInspectable (the first
//   listed interface that derives from it);
// - IInspectable: GetIids lists I..., GetRuntimeClassName gives D::runtime_class_name when D
//   declares `static constexpr const char16_t* runtime_class_name` (else null), GetTrustLevel
//   BaseTrust.
//
// Listed interfaces derive directly from IUnknown or IInspectable. D's destructor stays public
// (the base deletes the object as D). D writes its methods
// `noexcept`: an exception must not cross into a library, so a method that can throw catches
// and returns orvelle::to_hresult(). Needs C++17 and libOrvellePlatform (CoTaskMemAlloc,
// WindowsCreateString).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvelle/com_ptr.h"
#include "orvelle/guid.h"
#include "orvelle/hresult.h"
#include "orvelle/memory.h"
#include "orvelle/unknown.h"
#include "orvelle/winstring.h"

namespace orvelle {

namespace detail {

template <class T, class = void>
struct has_runtime_class_name : std::false_type {};
template <class T>
struct has_runtime_class_name<T, std::void_t<decltype(T::runtime_class_name)>> : std::true_type {};

template <class First, class... Rest>
struct first_of {
  using type = First;
};

// The listed interface of `self` that `iid` names, or null.
template <class D, class... I>
IUnknown* find_listed(D* self, const GUID& iid) noexcept {
  IUnknown* found = nullptr;
  ((found = (!found && iid == guid_of<I>()) ? static_cast<I*>(self) : found), ...);
  return found;
}

// The first listed interface of `self` that derives from IInspectable, or null.
template <class D, class... I>
IUnknown* find_inspectable(D* self) noexcept {
  IUnknown* found = nullptr;
  ((found = (!found && std::is_base_of_v<IInspectable, I>) ? static_cast<I*>(self) : found), ...);
  return found;
}

// IInspectable's three methods for a D that lists I..., shared by every base.
template <class... I>
HRESULT get_iids(uint32_t* count, GUID** iids) noexcept {
  if (!count || !iids) return E_POINTER;
  *count = 0;
  *iids = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * sizeof...(I)));
  if (!*iids) return E_OUTOFMEMORY;
  const GUID all[] = {guid_of<I>()...};
  for (const GUID& g : all) (*iids)[(*count)++] = g;
  return S_OK;
}
template <class D>
HRESULT get_runtime_class_name(HSTRING* className) noexcept {
  if (!className) return E_POINTER;
  *className = nullptr;
  if constexpr (has_runtime_class_name<D>::value) {
    const std::u16string_view name(D::runtime_class_name);
    return WindowsCreateString(name.data(), static_cast<uint32_t>(name.size()), className);
  }
  return S_OK;
}
inline HRESULT get_trust_level(TrustLevel* level) noexcept {
  if (!level) return E_POINTER;
  *level = BaseTrust;
  return S_OK;
}

// Reference count and QueryInterface.
template <class D, class... I>
class app_core : public I... {
  static_assert(sizeof...(I) > 0, "list at least one interface");
  using first_interface = typename first_of<I...>::type;

 public:
  HRESULT QueryInterface(const GUID& iid, void** object) noexcept override {
    if (!object) return E_POINTER;
    D* self = static_cast<D*>(this);
    IUnknown* found = find_listed<D, I...>(self, iid);
    if (!found && (iid == guid_of<IUnknown>() || iid == guid_of<IAgileObject>())) {
      found = static_cast<first_interface*>(self);
    }
    if (!found && iid == guid_of<IInspectable>()) found = find_inspectable<D, I...>(self);
    *object = found;
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    return S_OK;
  }
  uint32_t AddRef() noexcept override {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  uint32_t Release() noexcept override {
    const uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<D*>(this);
    return left;
  }

 protected:
  app_core() noexcept = default;
  ~app_core() = default;

 private:
  std::atomic<uint32_t> references_{1};
};

// Core with IInspectable's three methods added, for a D whose interfaces I... include one that
// derives from IInspectable (with_inspectable picks it then, Core alone otherwise). The
// components' base uses it too.
template <class Core, class D, class... I>
class inspectable_layer : public Core {
 public:
  HRESULT GetIids(uint32_t* count, GUID** iids) noexcept override {
    return get_iids<I...>(count, iids);
  }
  HRESULT GetRuntimeClassName(HSTRING* className) noexcept override {
    return get_runtime_class_name<D>(className);
  }
  HRESULT GetTrustLevel(TrustLevel* level) noexcept override { return get_trust_level(level); }
};
template <class Core, class D, class... I>
using with_inspectable = std::conditional_t<(std::is_base_of_v<IInspectable, I> || ...),
                                            inspectable_layer<Core, D, I...>, Core>;

}  // namespace detail

template <class D, class... I>
class app_implements : public detail::with_inspectable<detail::app_core<D, I...>, D, I...> {
 protected:
  app_implements() noexcept = default;
  ~app_implements() = default;
};

// Makes a D with one reference, which the result owns.
template <class D, class... Args>
com_ptr<D> make_app_object(Args&&... args) {
  return com_ptr<D>(new D(std::forward<Args>(args)...), take_ownership);
}

}  // namespace orvelle
