// The header fields of a request, in the order they were appended.
//
// Append checks each field before it is kept: the name must be an HTTP token (letters,
// digits and !#$%&'*+-.^_`|~), the value must hold no CR, LF or NUL. Anything else fails
// with E_INVALIDARG and the collection is left as it was, so a value taken from outside can
// never start a header of its own. Fields are sent in append order, after the ones the
// transport writes itself (Host, Accept and the body's framing); a repeated name is sent
// as often as it was appended. Values are sent as UTF-8. Safe to use from several threads.
#pragma once

#include <cstdint>

#include "orvelle/com_ptr.h"
#include "orvelle/unknown.h"

struct IHttpRequestHeaderCollection : IInspectable {
  static constexpr GUID iid = {
      0x52A0E63B, 0x0C47, 0x4A1D, {0x97, 0x1F, 0x3B, 0x64, 0xD2, 0x80, 0x5E, 0x2A}};

  virtual HRESULT Append(HSTRING name, HSTRING value) noexcept = 0;
  virtual HRESULT get_Size(uint32_t* size) noexcept = 0;
  // The field at `index` in append order; E_BOUNDS past the end.
  virtual HRESULT GetAt(uint32_t index, HSTRING* name, HSTRING* value) noexcept = 0;

 protected:
  IHttpRequestHeaderCollection() = default;
  ~IHttpRequestHeaderCollection() = default;
};

namespace orvelle {

// Runtime class "Orvelle.Web.Http.HttpRequestHeaderCollection"; each request message has one.
class HttpRequestHeaderCollection final {
 public:
  static com_ptr<IHttpRequestHeaderCollection> Create();
  HttpRequestHeaderCollection() = delete;
};

}  // namespace orvelle
