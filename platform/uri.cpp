/*
 * Parses an http or https address into an object whose parts are read back as HSTRINGs. Both
 * CreateUri overloads end in the UriImpl constructor, which parses the whole text in one pass:
 * scheme, authority, port, path and query, then the rebuilt absolute form. A malformed part throws
 * E_INVALIDARG out of the constructor, so a half-parsed object never reaches a caller. The parts
 * are stored as UTF-8, do not change after construction, and are converted anew by each getter;
 * getters return error codes where CreateUri throws.
 */
#include "platform/uri.h"

#include <string>
#include <string_view>

#include "orvelle/utf.h"
#include "platform/implements.h"

namespace orvelle {
namespace {

// Being noreturn, it can end a branch of parse that leaves default_port unset.
[[noreturn]] void malformed() {
  throw hresult_error(E_INVALIDARG);
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Handles ASCII letters only, so the result does not depend on the locale as tolower's does.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Checks that every '%' in `s` starts a two-digit hex escape.
void check_escapes(std::string_view s) {
  // The bounds test comes first so that no read passes the end: in "a%4" the '%' is at 1, and 1 +
  // 2 reaches the size of 3, so the text is refused.
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))) malformed();
}

// Path and query: keeps what may stand in a request target and percent-encodes the rest
// (bytes outside ASCII, and the few ASCII characters a URI may not hold literally).
std::string encode_target(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  // Once the escapes are known to be valid, '%' passes through the loop unchanged, so "%20" does
  // not become "%2520".
  check_escapes(s);
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // char may be signed, and a negative value would fail the range test and give a negative table
    // index. As unsigned bytes, C3 A9 become "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

class UriImpl final : public implements<UriImpl, IUriRuntimeClass> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Foundation.Uri";

  explicit UriImpl(std::u16string_view text) { parse(text); }

  HRESULT get_AbsoluteUri(HSTRING* value) noexcept override { return out(absolute_, value); }
  HRESULT get_SchemeName(HSTRING* value) noexcept override { return out(scheme_, value); }
  HRESULT get_Host(HSTRING* value) noexcept override { return out(host_, value); }
  // Reports the port in effect, so an https address that names none gives 443.
  HRESULT get_Port(int32_t* value) noexcept override {
    if (!value) return E_POINTER;
    *value = port_;
    return S_OK;
  }
  HRESULT get_Path(HSTRING* value) noexcept override { return out(path_, value); }
  HRESULT get_Query(HSTRING* value) noexcept override { return out(query_, value); }

 private:
  // Clears the result before converting, so a failure leaves null; on success the caller owns the
  // detached string.
  static HRESULT out(const std::string& s, HSTRING* value) noexcept try {
    if (!value) return E_POINTER;
    *value = nullptr;
    *value = hstring::from_utf8(s).detach();
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

  void parse(std::u16string_view text) {
    // Whitespace and control characters are refused outright: they are how a text would
    // split a request line or a header.
    for (char16_t c : text)
      if (c <= 0x20 || c == 0x7F) malformed();
    const std::string s = to_utf8(text);
    const std::string_view all(s);

    const size_t colon = all.find(':');
    if (colon == std::string_view::npos || colon == 0) malformed();
    // Lowercasing while copying makes "HTTPS" match the comparisons below.
    for (size_t i = 0; i < colon; ++i) scheme_ += lower(all[i]);
    int32_t default_port;
    if (scheme_ == "http")
      default_port = 80;
    else if (scheme_ == "https")
      default_port = 443;
    else
      malformed();
    std::string_view rest = all.substr(colon + 1);
    if (rest.substr(0, 2) != "//") malformed();
    rest.remove_prefix(2);

    const size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    std::string userinfo;
    // Splits at the last '@'. An earlier one would remain in the user part and be refused, since
    // '@' is not among the characters allowed there.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view u = authority.substr(0, at);
      for (char c : u)
        if (!is_unreserved(c) && !is_sub_delim(c) && c != ':' && c != '%') malformed();
      check_escapes(u);
      userinfo = std::string(u) + "@";
      authority.remove_prefix(at + 1);
    }

    std::string_view port_text;
    // An address in brackets contains colons itself, so the port is looked for only after the ']':
    // "[::1]:8080" gives the host "::1" and the port text "8080".
    if (!authority.empty() && authority.front() == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos || close == 1) malformed();
      for (char c : authority.substr(1, close - 1))
        if (!is_hex(c) && c != ':' && c != '.') malformed();
      host_ = std::string(authority.substr(1, close - 1));
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') malformed();
        port_text = after.substr(1);
      }
    } else {
      // Everything after the first colon is port text, so "host:80:1" fails at the digit check,
      // while "host:" leaves it empty and keeps the default port.
      const size_t pc = authority.find(':');
      const std::string_view h = authority.substr(0, pc);
      if (h.empty()) malformed();
      for (char c : h)
        if (!is_unreserved(c)) malformed();
      host_ = std::string(h);
      if (pc != std::string_view::npos) port_text = authority.substr(pc + 1);
    }
    for (char& c : host_) c = lower(c);

    port_ = default_port;
    if (!port_text.empty()) {
      // Five digits at most keep p at or below 99999, so the sum cannot overflow before the range
      // check.
      if (port_text.size() > 5) malformed();
      int32_t p = 0;
      for (char c : port_text) {
        if (!is_digit(c)) malformed();
        p = p * 10 + (c - '0');
      }
      if (p == 0 || p > 65535) malformed();
      port_ = p;
    }

    const std::string_view target = rest.substr(0, rest.find('#'));
    const size_t q = target.find('?');
    path_ = encode_target(target.substr(0, q));
    if (path_.empty()) path_ = "/";
    // The query keeps its leading '?', which lets the absolute form be joined without a separator.
    if (q != std::string_view::npos) query_ = encode_target(target.substr(q));
    // The fragment is dropped, but it must still be well-formed text.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
      encode_target(rest.substr(hash + 1));

    absolute_ = scheme_ + "://" + userinfo;
    // Only a bracketed host can contain a colon, so the colon tells that the brackets removed
    // above must be put back.
    absolute_ += host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    if (port_ != default_port) absolute_ += ":" + std::to_string(port_);
    absolute_ += path_ + query_;
  }

  std::string absolute_, scheme_, host_, path_, query_;
  int32_t port_ = 0;
};

}  // namespace

com_ptr<IUriRuntimeClass> Uri::CreateUri(std::u16string_view text) {
  return make<UriImpl>(text);
}

// A null handle reads as empty text, which then fails for want of a scheme. Passing the length
// keeps an embedded NUL visible to the parser, which refuses it instead of stopping there.
com_ptr<IUriRuntimeClass> Uri::CreateUri(HSTRING text) {
  uint32_t length = 0;
  const char16_t* raw = WindowsGetStringRawBuffer(text, &length);
  return CreateUri(std::u16string_view(raw, length));
}

}  // namespace orvelle
