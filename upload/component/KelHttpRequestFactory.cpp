/*
 * Creates request objects and records each in live_, which decides whether a request may still be
 * deleted.
 */
#include "KelHttpRequestFactory.h"

#include <memory>

#include "KelHttpRequestImpl.h"

namespace OrvelleKel {

KelHttpRequestFactory::~KelHttpRequestFactory() {
  for (kel_upload::IKelHttpRequest* request : live_) delete request;
}

kel_upload::IKelHttpRequest* KelHttpRequestFactory::CreateRequest(
    kel_upload::IKelHttpRequestInfo* info, kel_upload::IKelHttpRequestResult* result) {
  auto request = std::make_unique<KelHttpRequestImpl>(info, result);
  std::lock_guard<std::mutex> hold(m_);
  // Recorded before release(), so the unique_ptr still frees the request if the insertion raises.
  live_.insert(request.get());
  return request.release();
}

void KelHttpRequestFactory::DestroyRequest(kel_upload::IKelHttpRequest* request) {
  if (request == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(m_);
    // Only the call that removes the entry deletes, so a repeated call does nothing.
    if (live_.erase(request) == 0) return;
  }
  delete request;
}

}  // namespace OrvelleKel
