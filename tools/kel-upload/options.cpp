/*
 * Turns the command-line arguments into an Options value and throws UsageError for input that
 * breaks a rule. The shared parser hands options to a callback, which refuses repeats and
 * malformed URLs on the spot; checks that need the whole command line run after it. A missing
 * bucket, object or FILE is no error here, since a saved state may supply it. main.cpp applies the
 * same URL check to the entries of ORVELLE_KEL_LBS_URLS.
 */
#include "options.h"

#include <arpa/inet.h>

#include <charconv>

namespace kel_upload_tool {
namespace {

bool isDnsName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
    ++label;
  }
  return true;
}

// The whole address checked, not only its characters: curl refuses a URL with a malformed one
// only when the request is made, which would look like an unreachable host and be retried.
bool isBracketedIpv6(const std::string& host) {
  // The shortest address in brackets is "[::]", four characters. inet_pton gets the text between
  // the brackets, "::1" for "[::1]".
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  in6_addr address{};
  return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1;
}

// from_chars skips no leading space and stops at the first character that is no digit, so "5x"
// fails on stop != end. A number too large for int is reported in ec, and "-1" parses but fails
// the range test.
int parseRetries(const std::string& text) {
  int value = -1;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end || value < 0 || value > kMaxRetries)
    throw UsageError("--retries takes a whole number from 0 to " + std::to_string(kMaxRetries) +
                     ", not '" + text + "'");
  return value;
}

// A filled slot means the option came before, even with an empty value, so "--context=
// --context=a" is refused too.
void setOnce(std::optional<std::string>& slot, const std::string& name, std::string value) {
  if (slot) throw UsageError(name + " given twice");
  slot = std::move(value);
}

}  // namespace

bool isValidLbsUrl(const std::string& url) {
  const std::string scheme = "http://";
  const std::string path = "/lbs";
  if (url.size() <= scheme.size() + path.size() || url.compare(0, scheme.size(), scheme) != 0 ||
      url.compare(url.size() - path.size(), path.size(), path) != 0)
    return false;
  const std::string authority = url.substr(scheme.size(), url.size() - scheme.size() - path.size());
  std::string host = authority;
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  // A colon starts a port only when it follows the closing bracket. In "[::1]:80" the last colon
  // is at 5 and the bracket at 4, so the port is 80; in "[::1]" the colon at 2 belongs to the
  // address.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    const std::string port = authority.substr(colon + 1);
    int value = 0;
    const char* end = port.data() + port.size();
    auto [stop, ec] = std::from_chars(port.data(), end, value);
    // "h:", "h:0" and "h:080" are all refused, as is a number that overflows int.
    if (port.empty() || port[0] == '0' || ec != std::errc() || stop != end || value < 1 ||
        value > 65535)
      return false;
  }
  // An IPv6 address without brackets fails here: "::1" was split into host ":" and port 1, and ":"
  // is no DNS name.
  return isDnsName(host) || isBracketedIpv6(host);
}

Options parseOptions(const std::vector<std::string>& args) {
  // These ids tie the rows of the table to the cases of the callback, so a new option needs an
  // enumerator, a row and a case. Help, version and verbose come back through `common` instead.
  enum Id { kBucket, kObject, kContext, kState, kLbs, kRetries, kTokenFile, kToken, kQuiet, kJson };
  static const std::vector<orvelle_tool::OptionSpec> table = {
      {"bucket", 0, true, kBucket},
      {"object", 0, true, kObject},
      {"context", 0, true, kContext},
      {"state", 0, true, kState},
      {"lbs", 0, true, kLbs},
      {"retries", 0, true, kRetries},
      {"token-file", 0, true, kTokenFile},
      {"token", 0, true, kToken},
      {"quiet", 'q', false, kQuiet},
      {"json", 0, false, kJson},
  };
  Options options;
  // Optional, so that setOnce can spot a repeat and options.retries keeps its default when the
  // option is absent. The text is converted only after the help and version exit.
  std::optional<std::string> retries;
  orvelle_tool::CommonOptions common;
  std::vector<std::string> operands;
  operands =
      orvelle_tool::parseCommandLine(args, table, &common, [&](int id, const std::string& value) {
        switch (id) {
          case kBucket:
            return setOnce(options.bucket, "--bucket", value);
          case kObject:
            return setOnce(options.object, "--object", value);
          case kContext:
            return setOnce(options.context, "--context", value);
          case kState:
            // stateFile is a plain string in which empty means "no state file", so an empty value
            // has to be refused rather than stored.
            if (!options.stateFile.empty()) throw UsageError("--state given twice");
            if (value.empty()) throw UsageError("--state needs a file name");
            options.stateFile = value;
            return;
          case kLbs:
            // Checked before it is stored because runTool joins the URLs with commas into
            // ORVELLE_KEL_LBS_URLS; a URL that passes can hold no comma. Repeats are kept in the
            // order given.
            if (!isValidLbsUrl(value))
              throw UsageError("--lbs takes a URL of the form http://host[:port]/lbs, not '" +
                               value + "'");
            options.lbsUrls.push_back(value);
            return;
          case kRetries:
            return setOnce(retries, "--retries", value);
          case kTokenFile:
            return setOnce(options.tokenFile, "--token-file", value);
          case kToken:
            return setOnce(options.token, "--token", value);
          case kQuiet:
            options.quiet = true;
            return;
          case kJson:
            options.json = true;
            return;
        }
      });
  options.help = common.help;
  options.version = common.version;
  options.verbose = common.verbose;
  // Help and version win over the checks below, so "--help a b" is no usage error.
  if (options.help || options.version) return options;
  if (operands.size() > 1) throw UsageError("only one FILE can be uploaded at a time");
  if (!operands.empty()) options.file = operands.front();
  if (retries) options.retries = parseRetries(*retries);
  // prepareLocked looks at --token first, so the file would be ignored without a word if both were
  // let through. KEL_TOKEN is no conflict: either option overrides it.
  if (options.token && options.tokenFile)
    throw UsageError("--token and --token-file cannot be combined");
  // "--bucket=" gives an optional that holds "", which merge would treat as a value given by the
  // user. Absent ones pass; prepareLocked complains when the saved state has none either.
  for (const auto* text : {&options.bucket, &options.object, &options.file})
    if (*text && (*text)->empty()) throw UsageError("bucket, object and FILE cannot be empty");
  return options;
}

std::string usageText() {
  // The numbers in this text are typed in, not taken from constants: the default of 5 retries, or
  // the part size limits that warnAboutEnvironment also tests. A change of such a value in the
  // code has to be repeated here.
  return R"(Usage: kel-upload --bucket B --object O [OPTION]... FILE
  or:  kel-upload --state STATE [OPTION]...
Upload FILE into object O of bucket B of the storage service, in parts,
resumably; the second form resumes the upload saved in STATE.

Options:
      --bucket=B         bucket to upload into
      --object=O         object name in the bucket
      --context=C        resume the earlier, interrupted upload of context C
      --state=STATE      keep the upload's state in STATE, saved after every
                         part the service accepted; a later run with the same
                         --state resumes it (also after a kill); removed once
                         the upload is complete
      --lbs=URL          load-balancing endpoint http://host[:port]/lbs; repeat
                         for more, tried in order (default:
                         ORVELLE_KEL_LBS_URLS, else the library's built-in ones)
      --retries=N        retry a failed upload N times from where it stopped
                         (default 5), after 1 s doubling up to 30 s, with
                         jitter; the count starts again after a try that got
                         further
      --token-file=FILE  read the upload token from the first line of FILE
      --token=T          the upload token on the command line (other users can
                         see it; prefer KEL_TOKEN or --token-file)
  -q, --quiet            no progress line
      --json             print the result as one JSON object
  -v, --verbose          the upload library's debug output on standard error
  -h, --help             display this help and exit
      --version          output version information and exit

The token comes from --token, --token-file, KEL_TOKEN or the token file saved
in STATE, in that order. It is never printed, logged or saved.

Retried: 5xx replies, no response (connection failures, time-outs, lost
replies); at once after a try that got a part accepted, else after the pause.
Final at once: a refusal (4xx: the token for 401 and 403), no load-balancing
URL configured, a FILE that does not open, an empty FILE, a FILE name without
an extension. A run on a STATE that another run uses refuses at once.

Progress (percent, bytes sent, rate, time left) is shown on standard error when
it is a terminal. At the end one line goes to standard output:
  status N NAME context CONTEXT
                         without --json
  {"status":N,"name":"NAME","context":"CONTEXT","bytes":B,"seconds":S}
                         with --json (bytes: the bytes of FILE the service took
                         during this run; seconds: the run's wall time)

SIGINT or SIGTERM stops the upload cleanly: the state is saved and the command
that resumes is printed; a second signal ends the tool at once.

STATE is a text file of key=value lines (values with %, control bytes or DEL
written as %XX), replaced atomically (temporary file in the same folder):
  format=1            this layout
  file=PATH           the full path of FILE
  size=BYTES          FILE's size when the upload began
  mtime_ns=NS         its modification time (ns since 1970)
  device=N            the device that holds it
  inode=N             its inode number
  ctime_ns=NS         its status-change time (ns since 1970)
  bucket=B            the bucket of --bucket
  object=O            the object name of --object
  lbs=URL,URL         the --lbs URLs (empty: none given)
  token_file=PATH     the --token-file path (never the token; empty: none)
  context=CONTEXT     the upload context reached (empty: nothing stored yet)
  progress=P          how far the service got, in thousandths of FILE
A FILE whose size, times, device or inode differ from the saved ones (changed,
or another file in its place) is not resumed.

Exit status:
  0    the upload is complete
  1    it failed (the message and the status say why)
  2    usage error, also a STATE that cannot be read or written, or that
       belongs to another upload or to a file that changed since
  130  interrupted (SIGINT, SIGTERM)

Environment:
  KEL_TOKEN              the upload token
  ORVELLE_KEL_LBS_URLS   comma-separated load-balancing URLs (--lbs replaces it)
  ORVELLE_KEL_PART_SIZE  first part size in bytes, 65536 to 67108864
  ORVELLE_KEL_PART_POLICY, ORVELLE_KEL_PART_SECONDS
                         how later parts are sized: "rate" (default; parts of
                         about that many seconds, default 2) or "step"
  ORVELLE_HTTP_STALL_TIMEOUT_S, ORVELLE_HTTP_CONNECT_TIMEOUT_S
                         the HTTP time-outs, in seconds
  ORVELLE_COMPONENT_PATH
                         folders searched first for the upload library
  ORVELLE_DEBUG_OUTPUT   1: the library's debug output on standard error
)";
}

}  // namespace kel_upload_tool
