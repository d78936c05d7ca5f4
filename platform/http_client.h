// HttpClient: sends requests through a filter.
//
// The client adds nothing of its own: SendRequestAsync is its filter's (platform/http_filter.h
// for what the operation does). Close releases the filter; afterwards SendRequestAsync fails
// with RO_E_CLOSED. Exchanges already started go on.
#pragma once

#include "orvelle/closable.h"
#include "orvelle/com_ptr.h"
#include "orvelle/unknown.h"
#include "platform/http_filter.h"

struct IHttpClient : IInspectable {
  static constexpr GUID iid = {
      0x48C6F0B9, 0x7A12, 0x4D3E, {0x85, 0x0F, 0x61, 0xB4, 0x2D, 0x9C, 0xE7, 0x30}};

  virtual HRESULT SendRequestAsync(IHttpRequestMessage* request,
                                   IHttpSendOperation** operation) noexcept = 0;

 protected:
  IHttpClient() = default;
  ~IHttpClient() = default;
};

namespace orvelle {

// Runtime class "Orvelle.Web.Http.HttpClient"; the object also answers to IClosable.
class HttpClient final {
 public:
  // A client over `filter` (held until Close). Raises hresult_error(E_POINTER) for null.
  static com_ptr<IHttpClient> Create(IHttpFilter* filter);
  // A client over a new HttpBaseProtocolFilter.
  static com_ptr<IHttpClient> Create();
  HttpClient() = delete;
};

}  // namespace orvelle
