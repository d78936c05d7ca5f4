// Weak references: an object that implements IWeakReferenceSource hands out IWeakReference
// objects that do not keep it alive and resolve to null once its last strong reference is gone.
#pragma once

#include "orvelle/unknown.h"

#ifndef __cplusplus
ORVELLE_C_INTERFACE(IWeakReference);
struct IWeakReferenceVtbl {
  ORVELLE_C_IUNKNOWN_SLOTS(IWeakReference);
  HRESULT (*Resolve)(IWeakReference* This, const GUID* iid, IInspectable** object);
};
ORVELLE_C_INTERFACE(IWeakReferenceSource);
struct IWeakReferenceSourceVtbl {
  ORVELLE_C_IUNKNOWN_SLOTS(IWeakReferenceSource);
  HRESULT (*GetWeakReference)(IWeakReferenceSource* This, IWeakReference** weakReference);
};
static const GUID IID_IWeakReference = {0x00000037, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID IID_IWeakReferenceSource = {
    0x00000038, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

#else  // C++

struct IWeakReference : IUnknown {
  static constexpr GUID iid = {0x00000037, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  // Stores a new strong reference to the object's interface `iid` in *object, or null (with
  // S_OK) when the object is already gone. E_NOINTERFACE when it lives but lacks `iid`.
  virtual HRESULT Resolve(const GUID& iid, IInspectable** object) noexcept = 0;

 protected:
  IWeakReference() = default;
  ~IWeakReference() = default;
};

struct IWeakReferenceSource : IUnknown {
  static constexpr GUID iid = {0x00000038, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  // Stores a new reference to the object's weak reference in *weakReference.
  virtual HRESULT GetWeakReference(IWeakReference** weakReference) noexcept = 0;

 protected:
  IWeakReferenceSource() = default;
  ~IWeakReferenceSource() = default;
};

#endif  // __cplusplus
