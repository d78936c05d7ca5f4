#include "KelHttpRequestFactory.h"

#include "KelHttpRequestImpl.h"

namespace OrvelleKel {

kel_upload::IKelHttpRequest* KelHttpRequestFactory::CreateRequest(
    kel_upload::IKelHttpRequestInfo* info, kel_upload::IKelHttpRequestResult* result) {
  return new KelHttpRequestImpl(info, result);
}

void KelHttpRequestFactory::DestroyRequest(kel_upload::IKelHttpRequest* request) {
  delete request;
}

}  // namespace OrvelleKel
