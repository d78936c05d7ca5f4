// Reading the request target of the storage protocol: the route, the percent-decoded bucket and
// object names, and the query parameters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelstore {

// Decodes "%XX" escapes; every other byte, "+" included, stands for itself. Returns false for a
// "%" not followed by two hexadecimal digits.
bool PercentDecode(std::string_view text, std::string* out);

// Query parameters by decoded name. A key without "=" has an empty value.
using QueryMap = std::map<std::string, std::string>;

// Parses "k=v&k2&..." (without the "?"). Returns std::nullopt for a malformed escape or a key
// given twice (which of two values would count is ambiguous, so neither does). Empty items from
// "&&" are skipped.
std::optional<QueryMap> ParseQuery(std::string_view query);

enum class RouteKind {
  kLbs,      // /lbs
  kObject,   // /h/<host>/<bucket>/<object...>
  kUnknown,  // anything else: 404
};

struct Route {
  RouteKind kind = RouteKind::kUnknown;
  int host = -1;           // upload host index, for kObject
  std::string bucket;      // decoded; validated separately
  std::string object;      // decoded segments joined with "/"; validated separately
  bool malformed = false;  // kObject whose names hold a bad escape
};

// Splits the path part of a request target (no query) into a route. The bucket is the first
// segment after /h/<host>/; the object is the rest, each raw segment decoded, so "a%2Fb" and
// "a/b" name the same object. hosts bounds the host index (out of range gives kUnknown).
Route ParseRoute(std::string_view path, int hosts);

// Whether a decoded bucket name can be one folder directly under the root: not empty, no "/",
// "\" or NUL, not "." or "..", at most 255 bytes, and not the folder that holds the session
// state. On false *reason says why.
bool IsValidBucketName(std::string_view bucket, std::string* reason);

// Whether a decoded object name stays inside its bucket folder: not empty, no "\" or NUL, not
// absolute, no empty, "." or ".." segment, segments of at most 255 bytes, 1024 bytes in all.
bool IsValidObjectName(std::string_view object, std::string* reason);

// Folder under the root that holds the session state; never a bucket.
inline constexpr std::string_view kSessionFolder = ".sessions";

}  // namespace kelstore
