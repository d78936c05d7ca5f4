#pragma once

#include <string>

namespace kel_upload {

// The transport-level outcome written with IKelHttpRequestResult::SetErrorCode.
enum KelResponseCode : int {
  ResponseUsable = 0,    // a response arrived that has a success status or carries a body
  ResponseFailed = -1,   // the response reports failure and has no body, or reading it failed
  ResponseMissing = -2,  // no response was obtained
};

// Where the transport writes the outcome of one HTTP request. The engine creates it before
// CreateRequest and reads it after Execute returns; the transport may keep the pointer until
// DestroyRequest has returned. Execute writes all three values before it returns, whatever the
// outcome.
class IKelHttpRequestResult {
 public:
  IKelHttpRequestResult(const IKelHttpRequestResult&) = delete;
  IKelHttpRequestResult& operator=(const IKelHttpRequestResult&) = delete;

  // Transport-level outcome, a KelResponseCode.
  virtual void SetErrorCode(int code) = 0;
  // The HTTP status of the response, 0 when no response arrived.
  virtual void SetStatusCode(int status) = 0;
  // The response body as received (8-bit bytes, no decoding by the engine).
  virtual void SetBody(const std::string& body) = 0;

  virtual ~IKelHttpRequestResult() = default;

 protected:
  IKelHttpRequestResult() = default;
};

}  // namespace kel_upload
