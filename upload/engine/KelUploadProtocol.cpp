/*
 * Builds the query, offset and part URLs and formats printf-style text. The builders pass bucket,
 * object and context through UrlEncode but insert the host or base URL and the version as given,
 * so those must already be fit for a URL. An empty host or base URL yields an empty string.
 */
#include "KelUploadProtocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kel_upload {
namespace {

bool IsUnreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The NUL test is needed because strchr also finds the terminator of the set.
  return c != '\0' && std::strchr("-_.!~*'()", c) != nullptr;
}

// host, then "/" unless host already ends with one, then bucket "/" object, encoded.
std::string ObjectPath(const std::string& host, const std::string& bucket,
                       const std::string& object) {
  std::string url = host;
  // back() needs a non-empty host; both callers return before this when it is empty.
  if (url.back() != '/') url += '/';
  url += UrlEncode(bucket);
  url += '/';
  url += UrlEncode(object);
  return url;
}

}  // namespace

std::string UrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Encoding ends at the first NUL byte, as for a C string.
    if (c == '\0') break;
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half-byte comes first: "/" is 0x2F and becomes "%2F", so a slash inside an object
      // name does not split the path.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string BuildLbsUrl(const std::string& lbsUrl, const std::string& bucket,
                        const std::string& version) {
  if (lbsUrl.empty()) return std::string();
  return lbsUrl + "?version=" + version + "&bucketname=" + UrlEncode(bucket);
}

std::string BuildOffsetUrl(const std::string& host, const std::string& bucket,
                           const std::string& object, const std::string& context,
                           const std::string& version) {
  if (host.empty()) return std::string();
  std::string url = ObjectPath(host, bucket, object);
  url += "?uploadContext";
  // Written even for an empty context, unlike in BuildPartUrl, which then drops the parameter.
  url += "&context=";
  url += UrlEncode(context);
  url += "&version=";
  url += version;
  return url;
}

std::string BuildPartUrl(const std::string& host, const std::string& bucket,
                         const std::string& object, int64_t offset, bool complete,
                         const std::string& context, const std::string& version) {
  if (host.empty()) return std::string();
  std::string url = ObjectPath(host, bucket, object);
  url += "?";
  url += "offset=";
  url += std::to_string(offset);
  url += "&complete=";
  url += complete ? "true" : "false";
  if (!context.empty()) {
    url += "&context=";
    url += UrlEncode(context);
  }
  url += "&version=";
  url += version;
  return url;
}

std::string FormatTextV(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  char small[1024];
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs a copy taken beforehand.
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  std::string out;
  // The count excludes the terminator: 1023 characters still fit here, while 1024 need the heap
  // buffer of 1025 bytes. A negative count leaves the result empty.
  if (needed >= 0 && static_cast<size_t>(needed) < sizeof small) {
    out.assign(small, static_cast<size_t>(needed));
  } else if (needed >= 0) {
    std::vector<char> large(static_cast<size_t>(needed) + 1);
    const int written = std::vsnprintf(large.data(), large.size(), format, again);
    if (written >= 0) {
      out.assign(large.data(), std::min(static_cast<size_t>(written), large.size() - 1));
    }
  }
  va_end(again);
  return out;
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatTextV(format, args);
  va_end(args);
  return out;
}

}  // namespace kel_upload
