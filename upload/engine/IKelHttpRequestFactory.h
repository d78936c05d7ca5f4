#pragma once

#include "IKelHttpRequest.h"
#include "IKelHttpRequestInfo.h"
#include "IKelHttpRequestResult.h"

namespace kel_upload {

// Makes HTTP requests and disposes of them. Called on the upload thread, while the engine holds
// its task lock (so an implementation must not call back into the task).
class IKelHttpRequestFactory {
 public:
  IKelHttpRequestFactory(const IKelHttpRequestFactory&) = delete;
  IKelHttpRequestFactory& operator=(const IKelHttpRequestFactory&) = delete;

  // Makes a request that will send what `info` describes and write its outcome into `result`.
  // Both records stay alive until DestroyRequest of the returned request has returned. Returns
  // null when no request can be made.
  virtual IKelHttpRequest* CreateRequest(IKelHttpRequestInfo* info,
                                         IKelHttpRequestResult* result) = 0;
  // Disposes of a request made by CreateRequest. Its Execute has returned by then; after this
  // call the request no longer touches the records or the body stream.
  virtual void DestroyRequest(IKelHttpRequest* request) = 0;

  virtual ~IKelHttpRequestFactory() = default;

 protected:
  IKelHttpRequestFactory() = default;
};

}  // namespace kel_upload
