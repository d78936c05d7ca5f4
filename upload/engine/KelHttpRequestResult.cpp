/*
 * Stores each outcome value independently; a later call overwrites the earlier value, and the body
 * is copied.
 */
#include "KelHttpRequestResult.h"

namespace kel_upload {

void KelHttpRequestResult::SetErrorCode(int code) {
  errorCode_ = code;
}

void KelHttpRequestResult::SetStatusCode(int status) {
  statusCode_ = status;
}

void KelHttpRequestResult::SetBody(const std::string& body) {
  body_ = body;
}

}  // namespace kel_upload
