// hstring: value type owning one HSTRING reference. Copies share the immutable text; a
// default-constructed hstring is the empty (null) string. Allocation failure raises
// hresult_error(E_OUTOFMEMORY).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "orvelle/hresult.h"
#include "orvelle/utf.h"
#include "orvelle/winstring.h"

namespace orvelle {

// Ties one HSTRING reference to an object's lifetime. Construction and copying obtain a reference
// through the Windows string functions and raise on failure, while moves, swaps and detach pass
// the handle along without touching the count. The destructor and clear give the reference back.
// Views and comparisons use the stored length, so embedded NULs take part.
class hstring final {
 public:
  hstring() noexcept = default;
  hstring(std::u16string_view text) {
    check_hresult(WindowsCreateString(text.data(), static_cast<uint32_t>(text.size()), &h_));
  }
  // Scans for the terminator, so `text` must not be null and an embedded NUL ends it: u"ab\0cd"
  // gives 2 units, while a view of all 5 keeps 5.
  hstring(const char16_t* text) : hstring(std::u16string_view(text)) {}
  hstring(const hstring& o) { check_hresult(WindowsDuplicateString(o.h_, &h_)); }
  hstring(hstring&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ~hstring() { WindowsDeleteString(h_); }
  // Taking `o` by value finishes the copy or move before this object changes, so a failed copy
  // leaves it as it was. After the swap, `o` releases the old text.
  hstring& operator=(hstring o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }

  // A copy of `h` (which stays owned by the caller).
  static hstring copy_of(HSTRING h) {
    hstring s;
    check_hresult(WindowsDuplicateString(h, &s.h_));
    return s;
  }
  static hstring from_utf8(std::string_view text) { return hstring(to_utf16(text)); }

  HSTRING get() const noexcept { return h_; }
  // Releases the text and returns the slot for an out-parameter.
  HSTRING* put() noexcept {
    // The callee overwrites the slot without releasing what it held, so the old reference must go
    // first.
    clear();
    return &h_;
  }
  void attach(HSTRING h) noexcept {
    clear();
    h_ = h;
  }
  // The caller takes over the reference and must delete it.
  HSTRING detach() noexcept { return std::exchange(h_, nullptr); }
  void clear() noexcept { WindowsDeleteString(std::exchange(h_, nullptr)); }

  const char16_t* c_str() const noexcept { return WindowsGetStringRawBuffer(h_, nullptr); }
  uint32_t size() const noexcept { return WindowsGetStringLen(h_); }
  bool empty() const noexcept { return size() == 0; }
  std::u16string_view view() const noexcept {
    uint32_t n = 0;
    const char16_t* p = WindowsGetStringRawBuffer(h_, &n);
    return {p, n};
  }
  operator std::u16string_view() const noexcept { return view(); }
  std::string to_utf8() const { return orvelle::to_utf8(view()); }

  // Ordinal (code unit) order, as WindowsCompareStringOrdinal.
  friend bool operator==(const hstring& a, const hstring& b) noexcept {
    return a.view() == b.view();
  }
#if __cplusplus >= 202002L
  friend auto operator<=>(const hstring& a, const hstring& b) noexcept {
    return a.view() <=> b.view();
  }
#else
  friend bool operator!=(const hstring& a, const hstring& b) noexcept {
    return !(a == b);
  }
  friend bool operator<(const hstring& a, const hstring& b) noexcept {
    return a.view() < b.view();
  }
  friend bool operator>(const hstring& a, const hstring& b) noexcept {
    return b < a;
  }
  friend bool operator<=(const hstring& a, const hstring& b) noexcept {
    return !(b < a);
  }
  friend bool operator>=(const hstring& a, const hstring& b) noexcept {
    return !(a < b);
  }
#endif

 private:
  HSTRING h_ = nullptr;
};

}  // namespace orvelle
