#pragma once

#include <map>
#include <string>

#include "IKelUploadStream.h"

namespace kel_upload {

// What one HTTP request sends: read by the transport, written by the engine.
//
// The object stays alive, unchanged, from IKelHttpRequestFactory::CreateRequest until
// IKelHttpRequestFactory::DestroyRequest has returned, so the transport may keep the pointer
// that long.
class IKelHttpRequestInfo {
 public:
  IKelHttpRequestInfo(const IKelHttpRequestInfo&) = delete;
  IKelHttpRequestInfo& operator=(const IKelHttpRequestInfo&) = delete;

  // The complete request URL, query included.
  virtual std::string GetUrl() = 0;
  // The method, "GET" or "POST".
  virtual std::string GetMethod() = 0;
  // The request body, or null for a request without body. The stream belongs to the engine and
  // outlives the request. The transport reads it only with Read, front to back, one Read at a
  // time (possibly on a thread of its own while Execute blocks), until Read returns 0 or less;
  // it calls no other operation of the stream.
  virtual IKelUploadStream* GetBodyStream() = 0;
  // Header name to value; each entry is sent as one request header. May be empty.
  virtual std::map<std::string, std::string> GetHeaders() = 0;

  virtual ~IKelHttpRequestInfo() = default;

 protected:
  IKelHttpRequestInfo() = default;
};

}  // namespace kel_upload
