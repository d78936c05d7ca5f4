/*
 * Implements immutable, counted UTF-16 strings in which a null handle stands for the empty string.
 * Heap strings are shared by reference count, while strings marked kReference borrow the caller's
 * memory and are never counted or freed. Duplicate and delete branch on that flag; the reading
 * functions treat both kinds alike.
 */
#include "orvelle/winstring.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Layout behind an HSTRING. Heap strings carry their text after the header; fast-pass
// strings live in the caller's HSTRING_HEADER and point at the caller's buffer.
struct string_header {
  uint32_t flags;
  uint32_t length;
  const char16_t* buffer;
  std::atomic<int32_t> refs;
};
constexpr uint32_t kReference = 1;
// Reference strings are constructed in place inside the caller's HSTRING_HEADER, so the header
// must fit its size and alignment.
static_assert(sizeof(string_header) <= sizeof(HSTRING_HEADER));
static_assert(alignof(string_header) <= alignof(HSTRING_HEADER));

string_header* header(HSTRING s) {
  return reinterpret_cast<string_header*>(s);
}

HRESULT allocate(const char16_t* source, uint32_t length, HSTRING* out) {
  // Widening before adding the terminator keeps a length of 0xFFFFFFFF from wrapping to 0. Three
  // characters need the header plus 8 bytes.
  const size_t bytes = sizeof(string_header) + (size_t{length} + 1) * sizeof(char16_t);
  void* block = std::malloc(bytes);
  if (!block) return E_OUTOFMEMORY;
  auto* h = new (block) string_header{0, length, nullptr, {1}};
  auto* text = reinterpret_cast<char16_t*>(h + 1);
  if (length) std::memcpy(text, source, length * sizeof(char16_t));
  text[length] = u'\0';
  h->buffer = text;
  *out = reinterpret_cast<HSTRING>(h);
  return S_OK;
}

}  // namespace

HRESULT WindowsCreateString(const char16_t* source, uint32_t length, HSTRING* string) {
  if (!string) return E_INVALIDARG;
  *string = nullptr;
  if (length == 0) return S_OK;
  if (!source) return E_POINTER;
  return allocate(source, length, string);
}

HRESULT WindowsCreateStringReference(const char16_t* source, uint32_t length,
                                     HSTRING_HEADER* hstringHeader, HSTRING* string) {
  if (!string || !hstringHeader) return E_INVALIDARG;
  *string = nullptr;
  if (length == 0 && !source) return S_OK;
  if (!source) return E_POINTER;
  // The text is not copied, so a terminator must already follow it: "abc" with length 2 has 'c' at
  // index 2 and is refused.
  if (source[length] != u'\0') return E_INVALIDARG;
  if (length == 0) return S_OK;
  // Nothing is allocated: both the header and the text must outlive every use of this handle.
  auto* h = new (hstringHeader) string_header{kReference, length, source, {0}};
  *string = reinterpret_cast<HSTRING>(h);
  return S_OK;
}

HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString) {
  if (!newString) return E_INVALIDARG;
  *newString = nullptr;
  if (!string) return S_OK;
  string_header* h = header(string);
  // A borrowed buffer may disappear after the call, so the duplicate gets its own heap copy.
  if (h->flags & kReference) return allocate(h->buffer, h->length, newString);
  // Relaxed order is enough, because the caller's own reference keeps the block alive.
  h->refs.fetch_add(1, std::memory_order_relaxed);
  *newString = string;
  return S_OK;
}

HRESULT WindowsDeleteString(HSTRING string) {
  if (!string) return S_OK;
  string_header* h = header(string);
  if (h->flags & kReference) return S_OK;
  // fetch_sub returns the earlier count, so 1 means this was the last reference. The
  // acquire-release order makes other threads' uses finish before the block is freed.
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    h->~string_header();
    std::free(h);
  }
  return S_OK;
}

uint32_t WindowsGetStringLen(HSTRING string) {
  return string ? header(string)->length : 0;
}

const char16_t* WindowsGetStringRawBuffer(HSTRING string, uint32_t* length) {
  if (!string) {
    if (length) *length = 0;
    return u"";
  }
  if (length) *length = header(string)->length;
  return header(string)->buffer;
}

BOOL WindowsIsStringEmpty(HSTRING string) {
  return WindowsGetStringLen(string) == 0;
}

// Compares code units by value, without regard to language. If one text is a prefix of the other
// the shorter sorts first: "ab" against "abc" gives -1.
HRESULT WindowsCompareStringOrdinal(HSTRING string1, HSTRING string2, int32_t* result) {
  if (!result) return E_INVALIDARG;
  uint32_t n1 = 0, n2 = 0;
  const char16_t* a = WindowsGetStringRawBuffer(string1, &n1);
  const char16_t* b = WindowsGetStringRawBuffer(string2, &n2);
  const uint32_t n = n1 < n2 ? n1 : n2;
  for (uint32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      *result = a[i] < b[i] ? -1 : 1;
      return S_OK;
    }
  }
  *result = n1 < n2 ? -1 : n1 > n2 ? 1 : 0;
  return S_OK;
}
