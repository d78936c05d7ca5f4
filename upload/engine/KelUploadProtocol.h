#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// Text helpers of the storage service's HTTP protocol: the three request URLs, the
// percent-encoding they use, and printf-style formatting of log text.
namespace kel_upload {

// The "version" parameter sent with every request.
inline constexpr const char kProtocolVersion[] = "1.0";

// Percent-encodes the bytes of `text` up to its first NUL byte (or its end): ASCII letters,
// digits and "-_.!~*'()" are copied, every other byte becomes "%" and two uppercase hex digits.
// The result is at most three times as long as the input.
std::string UrlEncode(const std::string& text);

// Load-balancing query: lbsUrl "?version=" version "&bucketname=" UrlEncode(bucket).
// The URL is used as it stands (no "/" is added). Empty when lbsUrl is empty.
std::string BuildLbsUrl(const std::string& lbsUrl, const std::string& bucket,
                        const std::string& version);

// Offset query: host ["/"] UrlEncode(bucket) "/" UrlEncode(object) "?uploadContext"
// "&context=" UrlEncode(context) "&version=" version. A "/" is added after the host unless it
// already ends with one. Empty when host is empty.
//
// The context is service text and is percent-encoded so that it can never add or change query
// parameters; a context made of unreserved characters is sent unchanged.
std::string BuildOffsetUrl(const std::string& host, const std::string& bucket,
                           const std::string& object, const std::string& context,
                           const std::string& version);

// Part upload: host ["/"] UrlEncode(bucket) "/" UrlEncode(object) "?offset=" offset (signed
// decimal) "&complete=" ("true" | "false") ["&context=" UrlEncode(context), only when context is
// not empty] "&version=" version. Empty when host is empty.
std::string BuildPartUrl(const std::string& host, const std::string& bucket,
                         const std::string& object, int64_t offset, bool complete,
                         const std::string& context, const std::string& version);

// printf-style formatting with the C library's rules. Texts of any length are formatted in
// full; the result is empty when formatting fails.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* format, va_list args);

}  // namespace kel_upload
