/*
 * Adapts one HTTP exchange to the engine's request interface: the transport is built from the info
 * record at construction, run by Execute, and its outcome copied into the result record.
 */
#include "KelHttpRequestImpl.h"

namespace OrvelleKel {

namespace {

std::unique_ptr<HttpRequestImpl> MakeTransport(kel_upload::IKelHttpRequestInfo* info) {
  kel_upload::IKelUploadStream* body = info->GetBodyStream();
  std::map<std::string, std::string> headers = info->GetHeaders();
  std::string method = info->GetMethod();
  std::string url = info->GetUrl();
  return std::make_unique<HttpRequestImpl>(body, std::move(headers), std::move(method),
                                           std::move(url));
}

}  // namespace

KelHttpRequestImpl::KelHttpRequestImpl(kel_upload::IKelHttpRequestInfo* info,
                                       kel_upload::IKelHttpRequestResult* result)
    : transport_(MakeTransport(info)), result_(result) {}

KelHttpRequestImpl::~KelHttpRequestImpl() = default;

int KelHttpRequestImpl::Execute() {
  const int ret = transport_->Execute();
  // Filled in whatever value Execute returned, failures and cancels included; only a raised error
  // skips these calls and leaves the record untouched.
  result_->SetErrorCode(transport_->TransportCode());
  result_->SetStatusCode(transport_->StatusCode());
  result_->SetBody(transport_->Body());
  return ret;
}

void KelHttpRequestImpl::Cancel() {
  transport_->Cancel();
}

}  // namespace OrvelleKel
