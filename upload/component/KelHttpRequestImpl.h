#pragma once

#include <memory>

#include "HttpRequestImpl.h"
#include "IKelHttpRequest.h"
#include "IKelHttpRequestInfo.h"
#include "IKelHttpRequestResult.h"

namespace OrvelleKel {

// The engine's view of one exchange: runs its HttpRequestImpl and writes the outcome into the
// engine's result record. Made and destroyed by KelHttpRequestFactory; the two records are the
// engine's and outlive it.
class KelHttpRequestImpl final : public kel_upload::IKelHttpRequest {
 public:
  // Builds the exchange from the info's body stream, headers, method and URL (asked in that
  // order).
  KelHttpRequestImpl(kel_upload::IKelHttpRequestInfo* info,
                     kel_upload::IKelHttpRequestResult* result);
  ~KelHttpRequestImpl() override;

  // Runs the exchange, then sets error code, status code and body of the result, in that order,
  // and returns the exchange's value (HttpRequestImpl::Execute).
  int Execute() override;
  void Cancel() override;

 private:
  std::unique_ptr<HttpRequestImpl> transport_;
  kel_upload::IKelHttpRequestResult* result_;
};

}  // namespace OrvelleKel
