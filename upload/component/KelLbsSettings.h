// Where the load-balancing endpoints come from: four URLs fixed when the library is built, or
// the environment variable ORVELLE_KEL_LBS_URLS (comma-separated) in their place; and the
// part-size settings, ORVELLE_KEL_PART_POLICY, ORVELLE_KEL_PART_SIZE and
// ORVELLE_KEL_PART_SECONDS. Every value is checked before use, so a setting can
// only name an endpoint, never change the shape of the requests made to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelUploadConfig.h"

namespace OrvelleKel {

// True for "http://HOST[:PORT]/lbs": HOST a DNS name (letters, digits, "-" and "." in labels
// of 1 to 63 characters), a dotted IPv4 address or a bracketed IPv6 address; PORT 1 to 65535.
// Nothing else: no user, query, fragment, other path or other scheme.
bool IsValidLbsUrl(std::string_view url);

// The URLs of a comma-separated list, blanks around each entry removed. Empty when any entry
// is not a valid load-balancing URL (or the list holds none); then `refused`, when given, is
// set to the first such entry (a view into `list`; empty for an empty entry).
std::vector<std::string> ParseLbsUrlList(std::string_view list,
                                         std::string_view* refused = nullptr);

// The load-balancing URLs to use: ORVELLE_KEL_LBS_URLS when set and not blank (no URL at all
// when it is malformed, which is reported on the debug output), otherwise the four built in.
std::vector<std::string> ConfiguredLbsUrls();

// The four URLs built into the library, in their order.
std::vector<std::string> BuiltInLbsUrls();

// ORVELLE_KEL_PART_SIZE as a part size when it is set to a decimal number from
// KelUploadConfig::kMinPartSize to kMaxPartSize; nothing otherwise (a malformed value is
// reported on the debug output).
std::optional<int32_t> ConfiguredPartSize();

// The part settings: the policy of ORVELLE_KEL_PART_POLICY ("rate", the default, or "step"),
// the first part size of ORVELLE_KEL_PART_SIZE (ConfiguredPartSize, else 1048576) and the
// target time of ORVELLE_KEL_PART_SECONDS (a decimal number of seconds from 0.1 to 600, else
// 2). A malformed value is reported on the debug output and its default used.
KelPartSettings ConfiguredPartSettings();

}  // namespace OrvelleKel
