// One HTTP request: method, address, header fields and optional content.
//
// A new message has the method GET, no address, an empty header collection and no content.
// The message is handed to HttpClient::SendRequestAsync, which reads it when the send starts;
// changing it afterwards has no effect on that send. A message whose content is a stream can
// be sent only once, since the stream is consumed. Safe to use from several threads.
#pragma once

#include "orvelle/com_ptr.h"
#include "orvelle/unknown.h"
#include "platform/http_content.h"
#include "platform/http_headers.h"
#include "platform/http_method.h"
#include "platform/uri.h"

struct IHttpRequestMessage : IInspectable {
  static constexpr GUID iid = {
      0x0A85D3F7, 0x64E2, 0x4B0C, {0x9E, 0x13, 0x7B, 0x28, 0xC5, 0x91, 0x6D, 0x44}};

  // The content, or null for a request without a body.
  virtual HRESULT get_Content(IHttpContent** value) noexcept = 0;
  // Null removes the content.
  virtual HRESULT put_Content(IHttpContent* value) noexcept = 0;
  // The message's own collection (the same object on every call).
  virtual HRESULT get_Headers(IHttpRequestHeaderCollection** value) noexcept = 0;
  virtual HRESULT get_Method(IHttpMethod** value) noexcept = 0;
  // E_POINTER for null.
  virtual HRESULT put_Method(IHttpMethod* value) noexcept = 0;
  // The address, or null while none is set.
  virtual HRESULT get_RequestUri(IUriRuntimeClass** value) noexcept = 0;
  // E_POINTER for null.
  virtual HRESULT put_RequestUri(IUriRuntimeClass* value) noexcept = 0;

 protected:
  IHttpRequestMessage() = default;
  ~IHttpRequestMessage() = default;
};

namespace orvelle {

// Runtime class "Orvelle.Web.Http.HttpRequestMessage".
class HttpRequestMessage final {
 public:
  static com_ptr<IHttpRequestMessage> Create();
  // A message with `method` and `uri` set (E_POINTER, raised, for either null).
  static com_ptr<IHttpRequestMessage> Create(IHttpMethod* method, IUriRuntimeClass* uri);
  HttpRequestMessage() = delete;
};

}  // namespace orvelle
