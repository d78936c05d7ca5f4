#pragma once

#include <map>
#include <string>

#include "IKelHttpRequestInfo.h"
#include "IKelUploadStream.h"

namespace kel_upload {

// The engine's description of one request: URL, method, headers and an optional body stream.
// The body stream is not owned by the record.
class KelHttpRequestInfo final : public IKelHttpRequestInfo {
 public:
  KelHttpRequestInfo() = default;
  KelHttpRequestInfo(std::string url, std::string method,
                     std::map<std::string, std::string> headers, IKelUploadStream* bodyStream);

  std::string GetUrl() override;
  std::string GetMethod() override;
  IKelUploadStream* GetBodyStream() override;
  std::map<std::string, std::string> GetHeaders() override;

  void SetUrl(const std::string& url) { url_ = url; }
  void SetMethod(const std::string& method) { method_ = method; }
  void SetHeaders(const std::map<std::string, std::string>& headers) { headers_ = headers; }
  void SetBodyStream(IKelUploadStream* bodyStream) { bodyStream_ = bodyStream; }

 private:
  std::string url_;
  std::string method_;
  std::map<std::string, std::string> headers_;
  IKelUploadStream* bodyStream_ = nullptr;
};

}  // namespace kel_upload
