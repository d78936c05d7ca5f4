// Feeds bytes to the public text conversions and HSTRING calls. The input is read twice: as
// UTF-8 text, and as UTF-16 code units (little-endian pairs). Each conversion is compared with a
// decoder written here in another way (by the value a sequence's prefix can still reach, rather
// than by byte ranges), and every HSTRING made from the text must give it back unit for unit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/hstring.h"
#include "orvelle/utf.h"
#include "orvelle/winstring.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr char32_t kReplacement = 0xFFFD;

// Code points of UTF-8 text; each maximal prefix of a well-formed sequence that breaks off, and
// each byte that starts none, is one U+FFFD.
std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    int length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      out += lead;
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1F;
    if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0F;
    if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07;
    // The smallest and largest value a sequence of this length may encode.
    const char32_t min = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    const char32_t max = length == 2 ? 0x7FF : length == 3 ? 0xFFFF : 0x10FFFF;
    // Can a sequence that starts with the first `taken` bytes (their bits in `v`) still be well
    // formed? Its value lies in [v << bits, (v << bits) | ones], bits being what is to come.
    auto reachable = [&](char32_t v, int taken) {
      const int bits = 6 * (length - taken);
      const char32_t low = v << bits, high = low | ((char32_t{1} << bits) - 1);
      return high >= min && low <= max && !(low >= 0xD800 && high <= 0xDFFF);
    };
    size_t used = 1;
    bool whole = length != 0 && reachable(value, 1);
    for (int k = 1; whole && k < length; ++k) {
      const uint8_t next = i + used < text.size() ? static_cast<uint8_t>(text[i + used]) : 0;
      const char32_t more = (value << 6) | (next & 0x3F);
      // The byte belongs to the broken prefix only if that prefix could still have been
      // completed; otherwise it starts over.
      whole = i + used < text.size() && (next & 0xC0) == 0x80 && reachable(more, k + 1);
      if (whole) {
        value = more;
        ++used;
      }
    }
    out += whole ? value : kReplacement;
    i += used;
  }
  return out;
}

// Code points of UTF-16 units; an unpaired surrogate is U+FFFD.
std::u32string DecodeUtf16(std::u16string_view units) {
  std::u32string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    const bool high = (u >> 10) == 0x36, low = (u >> 10) == 0x37;
    if (high && i + 1 < units.size() && (units[i + 1] >> 10) == 0x37) {
      out += 0x10000 + ((u & 0x3FF) << 10) + (units[i + 1] & 0x3FF);
      ++i;
    } else {
      out += high || low ? kReplacement : u;
    }
  }
  return out;
}

std::u16string EncodeUtf16(std::u32string_view points) {
  std::u16string out;
  for (const char32_t c : points) {
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view points) {
  std::string out;
  for (const char32_t c : points) {
    const int length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (length == 1) {
      out += static_cast<char>(c);
      continue;
    }
    static constexpr uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    out += static_cast<char>(kLead[length] | (c >> (6 * (length - 1))));
    for (int k = length - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
  }
  return out;
}

int Sign(int v) {
  return (v > 0) - (v < 0);
}

// The HSTRING calls on `units`: a heap string, a duplicate, a fast-pass reference and a
// comparison with the string of `other`.
void CheckHstring(std::u16string_view units, std::u16string_view other) {
  HSTRING s = nullptr;
  Check(WindowsCreateString(units.data(), static_cast<uint32_t>(units.size()), &s) == S_OK);
  Check((s == nullptr) == units.empty());
  uint32_t length = 1234;
  const char16_t* buffer = WindowsGetStringRawBuffer(s, &length);
  Check(length == units.size() && WindowsGetStringLen(s) == length);
  Check(std::u16string_view(buffer, length) == units && buffer[length] == u'\0');
  Check(WindowsIsStringEmpty(s) == (units.empty() ? 1 : 0));

  HSTRING copy = nullptr;
  Check(WindowsDuplicateString(s, &copy) == S_OK);
  Check(std::u16string_view(WindowsGetStringRawBuffer(copy, nullptr), WindowsGetStringLen(copy)) ==
        units);

  // A fast-pass string over a NUL-terminated copy; its duplicate is a heap string that outlives
  // the buffer.
  std::u16string terminated(units);
  HSTRING_HEADER header;
  HSTRING ref = nullptr;
  Check(WindowsCreateStringReference(terminated.c_str(), static_cast<uint32_t>(units.size()),
                                     &header, &ref) == S_OK);
  HSTRING refCopy = nullptr;
  Check(WindowsDuplicateString(ref, &refCopy) == S_OK);
  Check(WindowsDeleteString(ref) == S_OK);
  terminated.assign(terminated.size(), u'x');
  Check(std::u16string_view(WindowsGetStringRawBuffer(refCopy, nullptr),
                            WindowsGetStringLen(refCopy)) == units);
  if (!units.empty()) {
    // A buffer that is not NUL-terminated at `length` is refused.
    std::u16string unterminated(units);
    unterminated += u'y';
    HSTRING bad = nullptr;
    Check(WindowsCreateStringReference(unterminated.c_str(), static_cast<uint32_t>(units.size()),
                                       &header, &bad) == E_INVALIDARG &&
          bad == nullptr);
  }

  HSTRING o = nullptr;
  Check(WindowsCreateString(other.data(), static_cast<uint32_t>(other.size()), &o) == S_OK);
  int32_t order = 99;
  Check(WindowsCompareStringOrdinal(s, o, &order) == S_OK);
  Check(order == Sign(units.compare(other)));
  Check(WindowsCompareStringOrdinal(o, s, &order) == S_OK && order == -Sign(units.compare(other)));
  Check(WindowsCompareStringOrdinal(s, refCopy, &order) == S_OK && order == 0);

  for (HSTRING h : {s, copy, refCopy, o}) Check(WindowsDeleteString(h) == S_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // UTF-8 in.
  const std::u32string points = DecodeUtf8(text);
  const std::u16string wide = orvelle::to_utf16(text);
  Check(wide == EncodeUtf16(points));
  const std::string narrow = orvelle::to_utf8(wide);
  Check(narrow == EncodeUtf8(points));
  // Text the decoder took without a replacement is valid and comes back byte for byte.
  if (points.find(kReplacement) == std::u32string::npos) Check(narrow == text);
  Check(orvelle::to_utf16(narrow) == wide);  // what the conversion makes is valid

  // UTF-16 in.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const std::u32string points16 = DecodeUtf16(units);
  const std::string narrow16 = orvelle::to_utf8(units);
  Check(narrow16 == EncodeUtf8(points16));
  Check(orvelle::to_utf16(narrow16) == EncodeUtf16(points16));

  // HSTRING over both readings, and the value type's UTF-8 round trip.
  CheckHstring(units, wide);
  CheckHstring(wide, units);
  const orvelle::hstring h = orvelle::hstring::from_utf8(text);
  Check(h.view() == wide && h.to_utf8() == narrow);
  const orvelle::hstring shared = h;
  Check(shared == h && shared.get() == h.get());
  return 0;
}
