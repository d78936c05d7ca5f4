// The response to one request: status, reason phrase and the body as content.
//
// Responses are made by the transport once the whole exchange has ended (the body received,
// or found to exceed http::max_response_body, in which case reading the content fails with
// E_BOUNDS while the status and reason stay readable). Immutable; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "orvelle/com_ptr.h"
#include "orvelle/unknown.h"
#include "platform/http_content.h"

struct IHttpResponseMessage : IInspectable {
  static constexpr GUID iid = {
      0x4C3B7E90, 0x15AD, 0x4E62, {0xA8, 0x0D, 0x2E, 0x93, 0x6F, 0x57, 0xC1, 0x08}};

  // The response's content (never null; empty for a response without a body).
  virtual HRESULT get_Content(IHttpContent** value) noexcept = 0;
  // True for a status from 200 to 299.
  virtual HRESULT get_IsSuccessStatusCode(bool* value) noexcept = 0;
  // The reason phrase of the status line, as sent (may be empty).
  virtual HRESULT get_ReasonPhrase(HSTRING* value) noexcept = 0;
  // The status code, 100 to 999.
  virtual HRESULT get_StatusCode(int32_t* value) noexcept = 0;

 protected:
  IHttpResponseMessage() = default;
  ~IHttpResponseMessage() = default;
};

namespace orvelle::http {

// A response as the transport hands it out. `body` holds the received bytes; with
// `body_too_large` they are dropped and every read of the content fails with E_BOUNDS.
com_ptr<IHttpResponseMessage> make_response(int32_t status, std::string reason, std::string body,
                                            bool body_too_large);

}  // namespace orvelle::http
