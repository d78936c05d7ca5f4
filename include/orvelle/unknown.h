// The two root interfaces of every object: IUnknown and IInspectable, plus IAgileObject.
//
// Interfaces are abstract classes whose vtables follow the COM layout: IUnknown takes slots 0
// to 2, IInspectable slots 3 to 5, and an interface's own methods follow in declaration order.
// For that reason interfaces have no virtual destructor (it would take vtable slots): objects
// are destroyed by their own Release, never through an interface pointer. Every method is
// noexcept; failures are returned as HRESULTs. Copies are deleted: interfaces are only ever
// handled through pointers.
#pragma once

#include "orvelle/guid.h"
#include "orvelle/hresult.h"

#ifndef __cplusplus
// From C an interface is a struct whose first member points at its table of functions, in slot
// order, each taking the interface pointer first:
//   recognizer->lpVtbl->AddPcmData(recognizer, length, data);
// The macros below declare such interfaces; the IID_ constants are their identifiers.
#include <stdint.h>

typedef struct HSTRING__* HSTRING;
typedef int32_t TrustLevel;
enum { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

// The slots every interface begins with (IUnknown's, then IInspectable's), in a table of T.
#define ORVELLE_C_IUNKNOWN_SLOTS(T)                                    \
  HRESULT (*QueryInterface)(T * This, const GUID* iid, void** object); \
  uint32_t (*AddRef)(T * This);                                        \
  uint32_t (*Release)(T * This)
#define ORVELLE_C_IINSPECTABLE_SLOTS(T)                          \
  ORVELLE_C_IUNKNOWN_SLOTS(T);                                   \
  HRESULT (*GetIids)(T * This, uint32_t * count, GUID * *iids);  \
  HRESULT (*GetRuntimeClassName)(T * This, HSTRING * className); \
  HRESULT (*GetTrustLevel)(T * This, TrustLevel * level)
// Declares interface T (struct T { const T##Vtbl* lpVtbl; }); the table T##Vtbl follows.
#define ORVELLE_C_INTERFACE(T)    \
  typedef struct T##Vtbl T##Vtbl; \
  typedef struct T {              \
    const struct T##Vtbl* lpVtbl; \
  } T

ORVELLE_C_INTERFACE(IUnknown);
struct IUnknownVtbl {
  ORVELLE_C_IUNKNOWN_SLOTS(IUnknown);
};
ORVELLE_C_INTERFACE(IInspectable);
struct IInspectableVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(IInspectable);
};
ORVELLE_C_INTERFACE(IAgileObject);
struct IAgileObjectVtbl {
  ORVELLE_C_IUNKNOWN_SLOTS(IAgileObject);
};

static const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID IID_IInspectable = {
    0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
static const GUID IID_IAgileObject = {
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

#else  // C++

#include <cstdint>

struct HSTRING__;
using HSTRING = HSTRING__*;

struct IUnknown {
  static constexpr GUID iid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  // On success stores an AddRef'd pointer to the requested interface in *object and returns
  // S_OK; otherwise stores null and returns E_NOINTERFACE (E_POINTER when object is null).
  // Asking for IUnknown always yields the same pointer for one object (its identity).
  virtual HRESULT QueryInterface(const GUID& iid, void** object) noexcept = 0;
  // Adds one counted reference; returns the new count (informational only).
  virtual uint32_t AddRef() noexcept = 0;
  // Drops one reference; the object destroys itself when the count reaches zero.
  virtual uint32_t Release() noexcept = 0;

  IUnknown(const IUnknown&) = delete;
  IUnknown& operator=(const IUnknown&) = delete;

 protected:
  IUnknown() = default;
  ~IUnknown() = default;
};

enum TrustLevel : int32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

struct IInspectable : IUnknown {
  static constexpr GUID iid = {
      0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};

  // Interfaces the object implements, beyond IUnknown and IInspectable: *count entries in an
  // array allocated with CoTaskMemAlloc that the caller frees with CoTaskMemFree.
  virtual HRESULT GetIids(uint32_t* count, GUID** iids) noexcept = 0;
  // Runtime class name as a new HSTRING the caller deletes (null when the object has none).
  virtual HRESULT GetRuntimeClassName(HSTRING* className) noexcept = 0;
  virtual HRESULT GetTrustLevel(TrustLevel* level) noexcept = 0;

 protected:
  IInspectable() = default;
  ~IInspectable() = default;
};

// Marker: the object may be called from any thread without marshalling. All objects made
// with the platform's base class answer to it.
struct IAgileObject : IUnknown {
  static constexpr GUID iid = {
      0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

 protected:
  IAgileObject() = default;
  ~IAgileObject() = default;
};

#endif  // __cplusplus
