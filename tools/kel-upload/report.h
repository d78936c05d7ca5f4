#pragma once

// The texts kel-upload ends with: the result line on stdout and the resume hint on stderr.

#include <cstdint>
#include <string>
#include <vector>

#include "retry_policy.h"

namespace kel_upload_tool {

struct RunResult {
  int32_t status = -1;
  std::string context;  // the last upload context known ("": none)
  int64_t bytes = 0;    // bytes of the file the service took during this run
  double seconds = 0;   // wall time of the run
};

// "status N NAME context CONTEXT", with NAME the library's name of the status, and a newline.
std::string formatResultLine(const RunResult& result);
// {"status":N,"name":"NAME","context":"CONTEXT","bytes":B,"seconds":S} and a newline.
std::string formatResultJson(const RunResult& result);

// What is known of an upload that failed for good.
struct FailureFacts {
  int32_t status = -1;
  FailureInfo failure;          // what the library said
  std::string file;             // the full path of FILE
  std::string openError;        // why the tool itself cannot open FILE ("": it can)
  std::string transportReport;  // the HTTP transport's last report ("HTTP GET URL: why")
};

// One line (without the program name) that says what failed, with the cause a user can act on
// and the status name: the HTTP status and the service's reason for a refusal (the token for
// 401 and 403), the path and the system's reason for a file that does not open, the host for
// an exchange without a response, what to set when there is no load-balancing URL.
std::string failureMessage(const FailureFacts& facts);

// `text` as one word for a POSIX shell (single-quoted unless it is plainly safe).
std::string shellQuote(const std::string& text);
// The words of a command line, quoted and joined with spaces.
std::string shellCommand(const std::vector<std::string>& words);

}  // namespace kel_upload_tool
