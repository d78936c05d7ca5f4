#pragma once

namespace kel_upload {

// What IKelHttpRequest::Execute returns.
enum KelTransportResult : int {
  TransportCompleted = 0,     // the exchange completed; the result's error code tells whether a
                              // usable response arrived
  TransportCancelled = -1,    // the request was cancelled
  TransportSetupFailed = -2,  // the transport failed to set itself up (also: a URL or header
                              // that it refuses to send)
  TransportNoResponse = -3,   // the request failed without a response
};

// One HTTP exchange, made by IKelHttpRequestFactory::CreateRequest from a request info and a
// request result, and disposed of only through DestroyRequest of the same factory. Serves
// exactly one Execute.
class IKelHttpRequest {
 public:
  IKelHttpRequest(const IKelHttpRequest&) = delete;
  IKelHttpRequest& operator=(const IKelHttpRequest&) = delete;

  // Performs the request synchronously on the calling thread. Whatever the outcome, writes the
  // error code, the status code and the body into the result before returning. Returns a
  // KelTransportResult and no other value; failures are never raised (only running out of
  // memory may surface as std::bad_alloc). The time it blocks must be bounded by the transport.
  virtual int Execute() = 0;
  // Asks a running or not yet started Execute to stop; Execute then returns -1. Called from
  // another thread, concurrently with Execute, while the caller holds the engine's task lock;
  // it must not wait for Execute to finish.
  virtual void Cancel() = 0;

  virtual ~IKelHttpRequest() = default;

 protected:
  IKelHttpRequest() = default;
};

}  // namespace kel_upload
