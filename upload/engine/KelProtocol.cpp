#include "KelProtocol.h"

#include <json/json.h>

#include <cmath>
#include <memory>

namespace kel_upload {
namespace {

constexpr int32_t kParsedCode = 200;

// Parses `body` as one strict JSON text (no comments, no trailing commas, nothing after the
// value) whose top level is an object.
bool ParseObject(const std::string& body, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = false;
  builder["failIfExtra"] = true;
  builder["allowTrailingCommas"] = false;
  builder["allowSpecialFloats"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  const char* begin = body.data();
  try {
    // The reader throws instead of failing for some malformed input (nesting too deep).
    if (!reader->parse(begin, begin + body.size(), &root, &errors)) return false;
  } catch (const Json::Exception&) {
    return false;
  }
  return root.isObject();
}

// A JSON number as a signed 64-bit value, a fractional one truncated toward zero. False for
// anything else, and for a number outside the signed 64-bit range.
bool ReadInt64(const Json::Value& value, int64_t* out) {
  switch (value.type()) {
    case Json::intValue:
      *out = value.asInt64();
      return true;
    case Json::uintValue:
      if (!value.isInt64()) return false;
      *out = value.asInt64();
      return true;
    case Json::realValue: {
      const double d = std::trunc(value.asDouble());
      // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
      *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

bool ReadString(const Json::Value& value, std::string* out) {
  if (!value.isString()) return false;
  *out = value.asString();
  return true;
}

bool Succeed(int32_t* code) {
  if (code != nullptr) *code = kParsedCode;
  return true;
}

}  // namespace

std::string ReplyReason(const std::string& body) {
  constexpr size_t kLongest = 200;
  Json::Value parsed;
  if (!ParseObject(body, parsed)) return "";
  const Json::Value& root = parsed;
  std::string reason;
  if (!ReadString(root["error"], &reason)) ReadString(root["Message"], &reason);
  if (reason.size() > kLongest) reason.resize(kLongest);
  for (char& c : reason)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return reason;
}

bool KelProtocol::IsSuccess() {
  return parseFlag && code == kParsedCode;
}

bool KelLBSIP::Parse(const std::string& body, int32_t* code) {
  Json::Value parsed;
  if (!ParseObject(body, parsed)) return false;
  const Json::Value& root = parsed;  // const lookups never insert absent keys
  const Json::Value& upload = root["upload"];
  if (upload.isNull()) {
    if (ReadString(root["Code"], &errorCode)) ReadString(root["Message"], &errorMessage);
    return false;
  }
  if (!upload.isArray()) return false;
  for (Json::ArrayIndex i = 0; i < upload.size(); ++i) {
    std::string host;
    if (!ReadString(upload[i], &host)) return false;
    uploadHosts.push_back(host);
  }
  if (!ReadString(root["lbs"], &lbsAddress)) return false;
  return Succeed(code);
}

bool KelUploadOffset::Parse(const std::string& body, int32_t* code) {
  Json::Value parsed;
  if (!ParseObject(body, parsed)) return false;
  const Json::Value& root = parsed;  // const lookups never insert absent keys
  if (!ReadInt64(root["offset"], &offset)) return false;
  return Succeed(code);
}

bool KelPartUpload::Parse(const std::string& body, int32_t* code) {
  Json::Value parsed;
  if (!ParseObject(body, parsed)) return false;
  const Json::Value& root = parsed;  // const lookups never insert absent keys
  if (!ReadString(root["requestId"], &requestId)) return false;
  if (!ReadString(root["context"], &context)) return false;
  if (!ReadString(root["callbackRetMsg"], &callbackRetMsg)) return false;
  if (!ReadInt64(root["offset"], &offset)) return false;
  return Succeed(code);
}

}  // namespace kel_upload
