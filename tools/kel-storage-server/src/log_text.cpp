/*
 * Builds the text of one request log entry. FormatLogLine passes the target through RedactTarget
 * first and escapes the result afterwards, so the redaction still sees the raw bytes when it
 * decodes parameter names. The functions share no state, and each returns a new string.
 */
#include "log_text.h"

#include <cstdio>

#include "request_target.h"

namespace kelstore {

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that byte 0xE9 prints as "\xE9"; a negative char would widen to FFFFFFE9 and
  // overflow the four-character form.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    }
  }
  return out;
}

std::string RedactTarget(std::string_view target) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  bool first = true;
  while (true) {
    const size_t amp = query.find('&');
    // Without another '&', amp is npos and substr takes the whole rest. Empty items, as in "a&&b",
    // keep their separators.
    const std::string_view item = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    // Compare the decoded key: the service decodes it too, so "%63ontext" is a context.
    const size_t eq = item.find('=');
    std::string key;
    if (eq != std::string_view::npos && PercentDecode(item.substr(0, eq), &key) &&
        key == "context") {
      // "context=abcdef" becomes "context=abcd...", while a value of four characters or fewer is
      // copied whole, without dots.
      const std::string_view value = item.substr(eq + 1);
      out += item.substr(0, eq + 1);
      out += value.substr(0, 4);
      if (value.size() > 4) out += "...";
    } else {
      out += item;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string FormatLogLine(const LogEntry& entry) {
  std::string line = EscapeForLog(entry.method) + " " + EscapeForLog(RedactTarget(entry.target));
  line += entry.status > 0 ? " " + std::to_string(entry.status) : std::string(" -");
  char tail[96];
  std::snprintf(tail, sizeof tail, " in=%llu out=%llu %.1fms",
                static_cast<unsigned long long>(entry.bytes_in),
                static_cast<unsigned long long>(entry.bytes_out), entry.milliseconds);
  line += tail;
  if (!entry.fault.empty()) {
    line += " fault=" + EscapeForLog(entry.fault);
    if (entry.withheld_status > 0) line += "(" + std::to_string(entry.withheld_status) + ")";
  }
  return line;
}

}  // namespace kelstore
