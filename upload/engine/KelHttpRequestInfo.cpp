/*
 * Keeps one request's values for the transport: URL, method and headers are handed out as copies,
 * while the body stream is handed out as the bare pointer, null when the request has no body.
 */
#include "KelHttpRequestInfo.h"

#include <utility>

namespace kel_upload {

KelHttpRequestInfo::KelHttpRequestInfo(std::string url, std::string method,
                                       std::map<std::string, std::string> headers,
                                       IKelUploadStream* bodyStream)
    : url_(std::move(url)),
      method_(std::move(method)),
      headers_(std::move(headers)),
      bodyStream_(bodyStream) {}

std::string KelHttpRequestInfo::GetUrl() {
  return url_;
}

std::string KelHttpRequestInfo::GetMethod() {
  return method_;
}

IKelUploadStream* KelHttpRequestInfo::GetBodyStream() {
  return bodyStream_;
}

std::map<std::string, std::string> KelHttpRequestInfo::GetHeaders() {
  return headers_;
}

}  // namespace kel_upload
