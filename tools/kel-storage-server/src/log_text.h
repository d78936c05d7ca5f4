// Text of the request log on stderr: one line per request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelstore {

// Replaces every byte outside printable ASCII (and the backslash) with "\xNN", so that no
// request can forge or split log lines.
std::string EscapeForLog(std::string_view text);

// The target with the value of every "context" parameter cut to its first 4 characters and
// "...": a context is the key to its session, so the log keeps only enough to tell sessions
// apart. Tokens travel in a header and never reach the log.
std::string RedactTarget(std::string_view target);

struct LogEntry {
  std::string_view method;
  std::string_view target;
  int status = 0;           // the status sent; 0 when no reply went out
  int withheld_status = 0;  // the status a lost reply would have had, else 0
  uint64_t bytes_in = 0;    // request body bytes read
  uint64_t bytes_out = 0;   // reply body bytes sent
  double milliseconds = 0;
  std::string_view fault;  // injected fault, or empty
};

// "METHOD TARGET STATUS in=N out=M T.Tms[ fault=KIND]" with STATUS "-" when nothing was sent.
std::string FormatLogLine(const LogEntry& entry);

}  // namespace kelstore
