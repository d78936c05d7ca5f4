// HSTRING: immutable, reference-counted UTF-16 strings (char16_t units) behind an opaque
// handle. A null HSTRING is the empty string everywhere. Every buffer is NUL-terminated, and a
// string may hold embedded NULs: its length, not the terminator, says where it ends.
//
// Ownership: a function that stores an HSTRING into an out-parameter hands over one
// reference, released with WindowsDeleteString. A string made by
// WindowsCreateStringReference is a fast-pass string: it lives in the caller's HSTRING_HEADER,
// points at the caller's buffer, and must not outlive either; it is never deleted (deleting
// it does nothing) and duplicating it makes a real copy.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#include <uchar.h>
#endif

#include "orvelle/export.h"
#include "orvelle/guid.h"
#include "orvelle/hresult.h"
#include "orvelle/unknown.h"

typedef int32_t BOOL;

// Caller-provided storage for a fast-pass string.
typedef struct HSTRING_HEADER {
  union {
    void* Reserved1;
    char Reserved2[24];
  } Reserved;
} HSTRING_HEADER;

// Copies `length` units from `source` into a new string. length 0 gives null (S_OK).
// E_INVALIDARG when `string` is null, E_POINTER when `source` is null with length > 0,
// E_OUTOFMEMORY when the copy cannot be allocated.
ORVELLE_API HRESULT WindowsCreateString(const char16_t* source, uint32_t length, HSTRING* string);
// Wraps `source` without copying; source[length] must be NUL (else E_INVALIDARG).
ORVELLE_API HRESULT WindowsCreateStringReference(const char16_t* source, uint32_t length,
                                                 HSTRING_HEADER* header, HSTRING* string);
// New reference to the same text (a copy for a fast-pass string); null gives null.
ORVELLE_API HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString);
// Releases one reference; null and fast-pass strings are ignored. Always S_OK.
ORVELLE_API HRESULT WindowsDeleteString(HSTRING string);
ORVELLE_API uint32_t WindowsGetStringLen(HSTRING string);
// The NUL-terminated buffer (u"" for null); stores the length when `length` is not null.
ORVELLE_API const char16_t* WindowsGetStringRawBuffer(HSTRING string, uint32_t* length);
ORVELLE_API BOOL WindowsIsStringEmpty(HSTRING string);
// Ordinal (code unit) comparison: *result is -1, 0 or 1. E_INVALIDARG when result is null.
ORVELLE_API HRESULT WindowsCompareStringOrdinal(HSTRING string1, HSTRING string2, int32_t* result);

#ifdef __cplusplus
namespace orvelle {
template <>
struct type_guid<HSTRING> {
  static constexpr GUID value = {0x0B0E5E31, 0x0001, 0x5000, {0x80, 0, 0, 0, 0, 0, 0, 0x10}};
};
}  // namespace orvelle
#endif  // __cplusplus
