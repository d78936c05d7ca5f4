// Absolute http and https addresses.
//
// A Uri is immutable once made. CreateUri accepts only an absolute http or https address with
// a host: anything else (another scheme, no host, a bad port, a bad percent escape, spaces, CR,
// LF, NUL or any other control character) fails with E_INVALIDARG, so a text that reaches the
// network through a Uri cannot add lines or options to a request. The scheme and host are
// lower-cased, a default port is dropped, an empty path becomes "/", characters outside
// ASCII are percent-encoded as UTF-8 and the fragment is dropped (it is never sent).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvelle/com_ptr.h"
#include "orvelle/hstring.h"
#include "orvelle/unknown.h"

struct IUriRuntimeClass : IInspectable {
  static constexpr GUID iid = {
      0x3E2F7A11, 0x5C0B, 0x4D86, {0xA4, 0x1E, 0x62, 0x90, 0x0B, 0x7D, 0x33, 0xC1}};

  // The normalised address, as sent: "scheme://host[:port]/path[?query]".
  virtual HRESULT get_AbsoluteUri(HSTRING* value) noexcept = 0;
  // "http" or "https".
  virtual HRESULT get_SchemeName(HSTRING* value) noexcept = 0;
  // The host without brackets for an IPv6 literal, lower-cased.
  virtual HRESULT get_Host(HSTRING* value) noexcept = 0;
  // The port, the scheme's default (80, 443) when the text names none.
  virtual HRESULT get_Port(int32_t* value) noexcept = 0;
  // The path, at least "/".
  virtual HRESULT get_Path(HSTRING* value) noexcept = 0;
  // The query with its leading "?", or empty.
  virtual HRESULT get_Query(HSTRING* value) noexcept = 0;

 protected:
  IUriRuntimeClass() = default;
  ~IUriRuntimeClass() = default;
};

namespace orvelle {

// Makes Uri objects (runtime class "Orvelle.Foundation.Uri").
class Uri final {
 public:
  // Parses `text`; raises hresult_error(E_INVALIDARG) for a text that is not an absolute
  // http or https address (see the top of this file).
  static com_ptr<IUriRuntimeClass> CreateUri(std::u16string_view text);
  static com_ptr<IUriRuntimeClass> CreateUri(HSTRING text);
  Uri() = delete;
};

}  // namespace orvelle
