#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "IKelHttpRequest.h"
#include "IKelHttpRequestResult.h"
#include "IKelUploadStream.h"
#include "KelLock.h"
#include "orvelle/com_ptr.h"
#include "platform/http_filter.h"

namespace OrvelleKel {

// One HTTP exchange over the platform's HTTP client: a fresh filter (no caching), client and
// request message per exchange, the body (for anything but GET) pulled from the engine's body
// stream through a KelUploadInputStream, the response read whole into `body` (narrowed to the
// engine's 8-bit text).
//
// Execute runs on the upload thread and blocks until the exchange has ended; the response is
// read on pool workers meanwhile. Cancel may come from any other thread at any time, also
// before Execute: the exchange in flight is cancelled, an exchange not yet started is never
// sent, and Execute returns -1.
//
// A host in the reserved .invalid domain is never looked up: the exchange ends at once without
// a response (transport code -1, status 0).
//
// Transport code (TransportCode): 0 when a response arrived with a success status or a body
// (also after a cancel), -1 when there was no usable response or reading it failed, -2 when
// sending failed.
class HttpRequestImpl final {
 public:
  // `bodyStream` is not owned; it must stay alive until Execute has returned.
  HttpRequestImpl(kel_upload::IKelUploadStream* bodyStream,
                  std::map<std::string, std::string> headers, std::string method, std::string url);
  HttpRequestImpl(const HttpRequestImpl&) = delete;
  HttpRequestImpl& operator=(const HttpRequestImpl&) = delete;

  // 0 when the exchange ran (not cancelled) and the transport code is not -2; -1 when it was
  // cancelled; -2 when the platform gave no client or message, or refused to build the request
  // (a URL that is no http address, a header name that is no token or a value with CR, LF or
  // NUL), with transport code -2 and nothing sent; -3 when sending failed. Raises nothing but
  // std::bad_alloc.
  int Execute();
  // Sets the cancelled flag and cancels the pending send, if any. Never waits.
  void Cancel();

  int32_t TransportCode() const noexcept { return transportCode_; }
  int32_t StatusCode() const noexcept { return statusCode_; }
  const std::string& Body() const noexcept { return body_; }

 private:
  // Execute's work; raises what building the request raises.
  int Exchange();
  void OnResponse(IHttpResponseMessage* response);

  KelLock transportLock_;
  orvelle::com_ptr<IHttpSendOperation> pending_;  // guarded by transportLock_
  std::string body_;
  std::atomic<int32_t> cancelled_{0};
  int32_t transportCode_ = 0;
  int32_t statusCode_ = 0;
  const std::string url_;
  const std::string method_;
  const std::map<std::string, std::string> headers_;
  kel_upload::IKelUploadStream* const bodyStream_;
};

}  // namespace OrvelleKel
