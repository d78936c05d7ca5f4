// Feeds service replies to the three reply parsers and text to UrlEncode. The first input byte
// picks the target; the rest is the body or text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KelProtocol.h"
#include "KelUploadProtocol.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A parse either fails with the code untouched or succeeds with code 200.
void CheckParse(kel_upload::KelProtocol& record, const std::string& body) {
  record.parseFlag = record.Parse(body, &record.code);
  Check(record.code == (record.parseFlag ? 200 : 0));
  Check(record.IsSuccess() == record.parseFlag);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The encoding keeps only unreserved characters and uppercase escapes, and decodes back to
// the input up to its first NUL byte.
void CheckUrlEncode(const std::string& text) {
  const std::string encoded = kel_upload::UrlEncode(text);
  Check(encoded.size() <= 3 * text.size());
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      Check(i + 2 < encoded.size());
      const int hi = HexValue(encoded[i + 1]);
      const int lo = HexValue(encoded[i + 2]);
      Check(hi >= 0 && lo >= 0);
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || std::strchr("-_.!~*'()", c) != nullptr;
    Check(c != '\0' && unreserved);
    decoded += c;
  }
  Check(decoded == text.substr(0, text.find('\0')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      kel_upload::KelLBSIP reply;
      CheckParse(reply, rest);
      break;
    }
    case 1: {
      kel_upload::KelUploadOffset reply;
      CheckParse(reply, rest);
      break;
    }
    case 2: {
      kel_upload::KelPartUpload reply;
      CheckParse(reply, rest);
      break;
    }
    case 3:
      CheckUrlEncode(rest);
      break;
  }
  return 0;
}
