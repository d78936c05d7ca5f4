// IHttpFilter: what carries out an exchange for an HttpClient, and the progress it reports.
//
// SendRequestAsync reads the message when it is called and returns at once with an operation
// that ends once the exchange has ended:
// - Completed with the response, whatever its status (an error status is no failure; the
//   body is in the response's content);
// - Error when no response was had: the name did not resolve, the connection was refused,
//   reset or timed out, the request body's stream failed, and so on (HRESULTs in
//   platform/http_errors.h); the reason goes to the debug output;
// - Canceled after IAsyncInfo::Cancel, which ends the exchange at once on any connection.
// The call itself fails (nothing is sent) for a message without an address (E_INVALIDARG),
// or content the transport cannot read (E_INVALIDARG). Progress reports run on pool workers;
// so do the completed handlers.
#pragma once

#include <cstdint>

#include "orvelle/unknown.h"
#include "platform/async.h"
#include "platform/http_request_message.h"
#include "platform/http_response_message.h"

enum class HttpProgressStage : int32_t {
  None = 0,
  ConnectingToServer = 30,
  SendingHeaders = 50,
  SendingContent = 60,
  WaitingForResponse = 70,
  ReceivingHeaders = 80,
  ReceivingContent = 90,
};

// Where an exchange stands. Totals are 0 while unknown.
struct HttpProgress {
  static constexpr GUID iid = {
      0x2D7A91C5, 0x6F03, 0x4B8E, {0x92, 0x4A, 0x0E, 0x5B, 0x37, 0xD8, 0x61, 0x7C}};

  HttpProgressStage Stage = HttpProgressStage::None;
  uint64_t BytesSent = 0;
  uint64_t TotalBytesToSend = 0;
  uint64_t BytesReceived = 0;
  uint64_t TotalBytesToReceive = 0;
  uint32_t Retries = 0;
};

using IHttpSendOperation = IAsyncOperationWithProgress<IHttpResponseMessage*, HttpProgress>;

struct IHttpFilter : IInspectable {
  static constexpr GUID iid = {
      0x5E8F2A36, 0x9B14, 0x47D0, {0x8F, 0x61, 0x44, 0xC9, 0x0A, 0x2E, 0x7B, 0xD5}};

  virtual HRESULT SendRequestAsync(IHttpRequestMessage* request,
                                   IHttpSendOperation** operation) noexcept = 0;

 protected:
  IHttpFilter() = default;
  ~IHttpFilter() = default;
};
