// Character classes of HTTP/1.1 message syntax, shared by the request pieces that check
// what they are given.
#pragma once

#include <string_view>

namespace orvelle::http {

// A "tchar": what a method or header name may consist of.
constexpr bool is_token_char(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
  return c < 0x80 && std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}

constexpr bool is_token(std::u16string_view s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (!is_token_char(c)) return false;
  return true;
}

}  // namespace orvelle::http
