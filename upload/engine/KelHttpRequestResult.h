#pragma once

#include <cstdint>
#include <string>

#include "IKelHttpRequestResult.h"

namespace kel_upload {

// The outcome of one request as the transport wrote it: error code 0, status 0 and an empty
// body until the transport sets them.
class KelHttpRequestResult final : public IKelHttpRequestResult {
 public:
  KelHttpRequestResult() = default;

  void SetErrorCode(int code) override;
  void SetStatusCode(int status) override;
  void SetBody(const std::string& body) override;

  int32_t GetErrorCode() const { return errorCode_; }
  int32_t GetStatusCode() const { return statusCode_; }
  const std::string& GetBody() const { return body_; }

 private:
  int32_t errorCode_ = 0;
  int32_t statusCode_ = 0;
  std::string body_;
};

}  // namespace kel_upload
