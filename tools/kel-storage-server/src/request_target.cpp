/*
 * Turns a raw request target into decoded names, and judges those names in a separate step.
 * ParseRoute splits the path at its raw slashes, decodes each piece and returns what it finds,
 * even empty or half-decoded names. The caller therefore has to look at malformed and run both
 * name checks before it builds a file path. Because the checks see decoded bytes, "%2E%2E" is
 * refused just like a plain "..". No state is kept between calls.
 */
#include "request_target.h"

#include <charconv>

namespace kelstore {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not look for "/", so callers must split at slashes or refuse them first. *reason is written
// only on failure.
bool IsValidSegment(std::string_view segment, std::string* reason) {
  if (segment.empty()) {
    *reason = "empty name segment";
    return false;
  }
  if (segment == "." || segment == "..") {
    *reason = "'.' or '..' segment";
    return false;
  }
  if (segment.size() > 255) {
    *reason = "name segment longer than 255 bytes";
    return false;
  }
  if (segment.find('\0') != std::string_view::npos) {
    *reason = "NUL in name";
    return false;
  }
  if (segment.find('\\') != std::string_view::npos) {
    *reason = "backslash in name";
    return false;
  }
  return true;
}

}  // namespace

bool PercentDecode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // A missing digit counts as a bad one: "%4" at the end of the text leaves low at -1 and fails,
    // while "%41" gives 4 * 16 + 1 = 65, the letter A.
    const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

std::optional<QueryMap> ParseQuery(std::string_view query) {
  QueryMap map;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // query again and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    std::string key, value;
    if (!PercentDecode(item.substr(0, eq), &key)) return std::nullopt;
    if (eq != std::string_view::npos && !PercentDecode(item.substr(eq + 1), &value))
      return std::nullopt;
    if (!map.emplace(std::move(key), std::move(value)).second) return std::nullopt;
  }
  return map;
}

Route ParseRoute(std::string_view path, int hosts) {
  Route route;
  if (path == "/lbs") {
    route.kind = RouteKind::kLbs;
    return route;
  }
  constexpr std::string_view kPrefix = "/h/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return route;
  path.remove_prefix(kPrefix.size());
  const size_t slash = path.find('/');
  const std::string_view index = path.substr(0, slash);
  int host = -1;
  // from_chars stops at the first character it cannot use and accepts a minus sign, hence the
  // tests on end and host: "2x" stops early and "-1" parses as negative.
  auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), host);
  // Digits only: "+1", " 1" or "01" are other hosts' spellings no client builds.
  if (index.empty() || ec != std::errc() || end != index.data() + index.size() || host < 0 ||
      host >= hosts || (index.size() > 1 && index[0] == '0'))
    return route;
  route.kind = RouteKind::kObject;
  route.host = host;
  if (slash == std::string_view::npos) return route;  // no bucket: rejected by name checks
  path.remove_prefix(slash + 1);

  const size_t bucket_end = path.find('/');
  // Decoding after the split turns "a%2Fb" into the bucket "a/b", which IsValidBucketName then
  // refuses. A bad escape only sets the flag; parsing goes on.
  if (!PercentDecode(path.substr(0, bucket_end), &route.bucket)) route.malformed = true;
  if (bucket_end == std::string_view::npos) return route;
  std::string_view rest = path.substr(bucket_end + 1);
  std::string segment;
  while (true) {
    const size_t next = rest.find('/');
    if (!PercentDecode(rest.substr(0, next), &segment)) route.malformed = true;
    // Empty segments are kept, so "a//b" and "a/" reach IsValidObjectName unchanged and are
    // refused there.
    route.object += segment;
    if (next == std::string_view::npos) break;
    route.object += '/';
    rest.remove_prefix(next + 1);
  }
  return route;
}

bool IsValidBucketName(std::string_view bucket, std::string* reason) {
  if (bucket.find('/') != std::string_view::npos) {
    *reason = "'/' in bucket name";
    return false;
  }
  if (!IsValidSegment(bucket, reason)) return false;
  if (bucket == kSessionFolder) {
    *reason = "reserved bucket name";
    return false;
  }
  return true;
}

bool IsValidObjectName(std::string_view object, std::string* reason) {
  if (object.empty()) {
    *reason = "empty object name";
    return false;
  }
  if (object.size() > 1024) {
    *reason = "object name longer than 1024 bytes";
    return false;
  }
  if (object.front() == '/') {
    *reason = "absolute object name";
    return false;
  }
  while (true) {
    const size_t slash = object.find('/');
    if (!IsValidSegment(object.substr(0, slash), reason)) return false;
    if (slash == std::string_view::npos) return true;
    object.remove_prefix(slash + 1);
  }
}

}  // namespace kelstore
