#pragma once

#include "IKelHttpRequestFactory.h"

namespace OrvelleKel {

// Makes the engine's HTTP requests (KelHttpRequestImpl) and disposes of them. Stateless; called
// on the upload thread.
class KelHttpRequestFactory final : public kel_upload::IKelHttpRequestFactory {
 public:
  KelHttpRequestFactory() = default;

  // Never returns null (allocation failure raises std::bad_alloc).
  kel_upload::IKelHttpRequest* CreateRequest(kel_upload::IKelHttpRequestInfo* info,
                                             kel_upload::IKelHttpRequestResult* result) override;
  // Destroys a request made by CreateRequest; null is ignored.
  void DestroyRequest(kel_upload::IKelHttpRequest* request) override;
};

}  // namespace OrvelleKel
