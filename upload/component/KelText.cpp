/*
 * Checks UTF-16 for unpaired surrogates before handing it to the library converter; the HSTRING
 * overload reads the string's buffer with its length and joins the same path.
 */
#include "KelText.h"

#include "orvelle/hresult.h"
#include "orvelle/utf.h"

namespace OrvelleKel {

std::string NarrowText(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Skips the low half, which the next pass would otherwise refuse as unpaired.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      throw orvelle::hresult_error(E_INVALIDARG);
    }
  }
  return orvelle::to_utf8(text);
}

std::string NarrowText(HSTRING text) {
  uint32_t length = 0;
  const char16_t* raw = WindowsGetStringRawBuffer(text, &length);
  return NarrowText(std::u16string_view(raw, length));
}

orvelle::hstring WidenText(std::string_view text) {
  return orvelle::hstring(orvelle::to_utf16(text));
}

}  // namespace OrvelleKel
