#include "KelLbsSettings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "orvelle/debug_output.h"

#ifndef ORVELLE_KEL_LBS_URL_1
#error "the build defines the four default load-balancing URLs"
#endif

namespace OrvelleKel {

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Checks label by label. "a." fails: after the dot, start equals the size 2, the loop runs once
// more and finds an empty label.
bool IsValidDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!IsAsciiAlnum(c) && c != '-') return false;
    start = dot + 1;
  }
  return true;
}

bool IsValidIpv6Literal(std::string_view inner) {
  // The whole address, not only its characters: the transport refuses a URL with a malformed
  // one only when the request is made, which looks like an unreachable host and is retried.
  if (inner.size() < 2 || inner.size() > 45) return false;
  const std::string text(inner);
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool IsValidPort(std::string_view port) {
  // Five digits at most keep the value within 99999, so the sum cannot overflow. Leading zeros
  // pass: "00080" is 80.
  if (port.empty() || port.size() > 5) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Returns a view into the caller's text. Only spaces and tabs go; a line break stays and makes the
// URL check fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void Report(const std::string& text) {
  OutputDebugStringA(text.c_str());
}

// `text` for a log line: control bytes and DEL as '?', at most 100 bytes.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, 100));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

}  // namespace

bool IsValidLbsUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  constexpr std::string_view path = "/lbs";
  if (url.substr(0, scheme.size()) != scheme) return false;
  if (url.size() < scheme.size() + path.size() + 1) return false;
  if (url.substr(url.size() - path.size()) != path) return false;
  std::string_view authority = url.substr(scheme.size(), url.size() - scheme.size() - path.size());
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  // An IPv6 address contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:80" gives "::1" and "80", while "[::1]80" is refused.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (!IsValidIpv6Literal(authority.substr(1, close - 1))) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    // A dotted IPv4 address passes as a DNS name of digit labels.
    if (!IsValidDnsName(host)) return false;
  }
  // hasPort tells a missing port from an empty one: "h" passes, "h:" does not.
  return !hasPort || IsValidPort(port);
}

std::vector<std::string> ParseLbsUrlList(std::string_view list, std::string_view* refused) {
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view entry = Trim(list.substr(start, comma - start));
    if (!IsValidLbsUrl(entry)) {
      if (refused != nullptr) *refused = entry;
      return {};
    }
    urls.emplace_back(entry);
    start = comma + 1;
  }
  return urls;
}

std::vector<std::string> BuiltInLbsUrls() {
  return {ORVELLE_KEL_LBS_URL_1, ORVELLE_KEL_LBS_URL_2, ORVELLE_KEL_LBS_URL_3,
          ORVELLE_KEL_LBS_URL_4};
}

std::vector<std::string> ConfiguredLbsUrls() {
  const char* value = std::getenv("ORVELLE_KEL_LBS_URLS");
  if (value == nullptr || Trim(value).empty()) return BuiltInLbsUrls();
  std::string_view refused;
  std::vector<std::string> urls = ParseLbsUrlList(value, &refused);
  if (urls.empty()) {
    // Names the first entry of the wrong form, so that the setting can be mended.
    Report("ORVELLE_KEL_LBS_URLS entry '" +
           Printable(refused.empty() ? std::string_view("(empty)") : refused) +
           "' is not of the form http://host[:port]/lbs; no load-balancing endpoint is used\n");
  }
  return urls;
}

std::optional<int32_t> ConfiguredPartSize() {
  const char* value = std::getenv("ORVELLE_KEL_PART_SIZE");
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text(value);
  int64_t size = 0;
  bool valid = text.size() <= 10;
  for (char c : text) {
    if (!valid) break;
    valid = IsDigit(c);
    size = size * 10 + (c - '0');
  }
  if (valid && size >= KelUploadConfig::kMinPartSize && size <= KelUploadConfig::kMaxPartSize)
    return static_cast<int32_t>(size);
  Report("ORVELLE_KEL_PART_SIZE='" + Printable(text) +
         "' is not a part size from 65536 to 67108864 bytes; ignored\n");
  return std::nullopt;
}

KelPartSettings ConfiguredPartSettings() {
  KelPartSettings settings;
  settings.firstSize = ConfiguredPartSize().value_or(KelUploadConfig::kDefaultPartSize);

  const char* policy = std::getenv("ORVELLE_KEL_PART_POLICY");
  const std::string_view name = policy != nullptr ? Trim(policy) : std::string_view();
  if (name == "step") {
    settings.policy = KelPartPolicy::kStep;
  } else if (!name.empty() && name != "rate") {
    Report("ORVELLE_KEL_PART_POLICY is neither \"rate\" nor \"step\"; \"rate\" is used\n");
  }

  const char* seconds = std::getenv("ORVELLE_KEL_PART_SECONDS");
  if (seconds != nullptr && *seconds != '\0') {
    // Plain decimal only (from_chars would also take an exponent, "inf" and "nan"), read
    // whatever the process's locale says a decimal point is.
    const std::string_view text(seconds);
    bool plain = true;
    for (char c : text) plain = plain && (IsDigit(c) || c == '.');
    double value = 0.0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (plain && error == std::errc() && end == text.data() + text.size() && value >= 0.1 &&
        value <= 600.0)
      settings.targetSeconds = value;
    else
      Report("ORVELLE_KEL_PART_SECONDS is not a number of seconds from 0.1 to 600; 2 is used\n");
  }
  return settings;
}

}  // namespace OrvelleKel
