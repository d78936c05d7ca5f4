#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kel_upload {

// Base of the storage service's JSON reply records.
//
// Use: create the record, call Parse(body, &record.code), store its return value in
// record.parseFlag, then test IsSuccess(). A body parses only when it is one valid JSON text
// whose top level is an object and whose members have the types the record asks for; keys are
// matched exactly (case-sensitive) and an absent key counts as null. Parse never throws.
class KelProtocol {
 public:
  KelProtocol() = default;
  KelProtocol(const KelProtocol&) = default;
  KelProtocol& operator=(const KelProtocol&) = default;

  // True when the last parse succeeded and set the code to 200.
  virtual bool IsSuccess();
  // Reads `body` into the record; on success stores 200 through `code` (when not null) and
  // returns true. On failure returns false and leaves `*code` alone; the record's fields may
  // then hold part of the body's values.
  virtual bool Parse(const std::string& body, int32_t* code) = 0;

  virtual ~KelProtocol() = default;

  int32_t code = 0;        // 200 after a successful parse
  bool parseFlag = false;  // result of the last parse, stored by the caller
};

// Reply to a load-balancing query: {"upload": [hosts...], "lbs": "address"}, or on refusal
// {"Code": "...", "Message": "..."} without "upload" (which never parses).
class KelLBSIP final : public KelProtocol {
 public:
  bool Parse(const std::string& body, int32_t* code) override;

  std::string lbsAddress;                // "lbs"
  std::vector<std::string> uploadHosts;  // "upload", in order; may be empty
  std::string errorCode;                 // "Code" of a refusal
  std::string errorMessage;              // "Message" of a refusal
};

// Reply to an offset query: {"offset": n}.
class KelUploadOffset final : public KelProtocol {
 public:
  bool Parse(const std::string& body, int32_t* code) override;

  int64_t offset = 0;  // bytes of the object the service holds
};

// Reply to a part upload: {"requestId": "...", "context": "...", "callbackRetMsg": "...",
// "offset": n}.
class KelPartUpload final : public KelProtocol {
 public:
  bool Parse(const std::string& body, int32_t* code) override;

  std::string requestId;       // "requestId"
  int64_t offset = 0;          // "offset": bytes held after this part
  std::string context;         // "context": the upload context for the next part
  std::string callbackRetMsg;  // "callbackRetMsg"
};

// The reason a refusing reply gives, for a failure text: the "error" member of the body's object,
// else the "Message" of a load-balancing refusal; "" when the body has neither. At most 200
// bytes; control bytes become '?', so the reason stays on one line.
std::string ReplyReason(const std::string& body);

}  // namespace kel_upload
