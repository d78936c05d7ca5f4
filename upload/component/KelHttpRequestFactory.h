#pragma once

#include <mutex>
#include <unordered_set>

#include "IKelHttpRequestFactory.h"

namespace OrvelleKel {

// Makes the engine's HTTP requests (KelHttpRequestImpl) and disposes of them. Called on the
// upload thread (and under the engine's task lock).
//
// A request whose Execute raised an error is never handed back by the engine (the raise leaves
// the exchange before its DestroyRequest), so the factory keeps track of the requests it made
// and destroys whatever is left when it is destroyed itself.
class KelHttpRequestFactory final : public kel_upload::IKelHttpRequestFactory {
 public:
  KelHttpRequestFactory() = default;
  ~KelHttpRequestFactory() override;

  // Never returns null (allocation failure raises std::bad_alloc).
  kel_upload::IKelHttpRequest* CreateRequest(kel_upload::IKelHttpRequestInfo* info,
                                             kel_upload::IKelHttpRequestResult* result) override;
  // Destroys a request made by CreateRequest; null and requests made elsewhere are ignored.
  void DestroyRequest(kel_upload::IKelHttpRequest* request) override;

 private:
  std::mutex m_;
  std::unordered_set<kel_upload::IKelHttpRequest*> live_;  // guarded by m_
};

}  // namespace OrvelleKel
