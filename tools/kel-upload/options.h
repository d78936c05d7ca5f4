#pragma once

// Command line of kel-upload:
//   kel-upload --bucket B --object O [--context C] [--state FILE] [--lbs URL]... [--retries N]
//              [--token-file FILE | --token T] [--quiet] [--json] FILE
//   kel-upload --state FILE [options]      (resumes the upload saved in FILE)
// parseOptions only reads arguments; it opens nothing and prints nothing.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_line.h"

namespace kel_upload_tool {

struct Options {
  std::optional<std::string> bucket;     // --bucket
  std::optional<std::string> object;     // --object
  std::optional<std::string> context;    // --context: resume this earlier upload
  std::string stateFile;                 // --state: where the resumable state lives ("": none)
  std::vector<std::string> lbsUrls;      // --lbs, in the order given (may be empty)
  int retries = 5;                       // --retries: 0 to kMaxRetries
  std::optional<std::string> tokenFile;  // --token-file
  std::optional<std::string> token;      // --token (visible to other users; warned about)
  bool quiet = false;                    // --quiet: no progress line
  bool json = false;                     // --json: the result as one JSON object
  std::optional<std::string> file;       // FILE
  bool help = false;                     // --help: print usageText() and succeed
  bool version = false;                  // --version: print the version line and succeed
  bool verbose = false;                  // -v, --verbose: the library's debug output on stderr
};

// A command line that cannot be run. what() is one line without the program name.
using UsageError = orvelle_tool::UsageError;

inline constexpr int kMaxRetries = 1000;

// True for "http://HOST[:PORT]/lbs", where HOST is a DNS name, a dotted IPv4 address or a
// bracketed IPv6 address and PORT is 1 to 65535: the only form the upload library accepts.
bool isValidLbsUrl(const std::string& url);

// Parses the arguments after the program name with the tools' common parser (command_line.h):
// a long option takes its value as the next argument or after '=', "--" ends the options.
// Throws UsageError on an unknown option, a
// missing or malformed value, an option given twice (except --lbs), --token together with
// --token-file, an --lbs URL of another form, or more than one FILE. Whether bucket, object and
// FILE are all there is checked later, once a state file may have supplied them.
Options parseOptions(const std::vector<std::string>& args);

// The --help text, ending in a newline.
std::string usageText();

}  // namespace kel_upload_tool
