/*
 * Turns the command line into an Options value and holds the help text. parseOptions walks the
 * arguments once from left to right, sends endpoint URLs through isValidLbsUrl, and checks the
 * rules that span several options after the loop. Each mistake is thrown as a UsageError, which
 * the caller prints. Whether bucket, object and FILE are present is not decided here, because a
 * saved state may still supply them.
 */
#include "options.h"

#include <charconv>

namespace kel_upload_tool {
namespace {

bool isDnsName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  // Runs one step past the end so that the last label is checked like the others. "a..b" and "a."
  // both fail because they contain a label of length 0.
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

bool isBracketedIpv6(const std::string& host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  bool colon = false;
  for (size_t i = 1; i + 1 < host.size(); ++i) {
    const char c = host[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (c == ':') colon = true;
    if (!hex && c != ':' && c != '.') return false;
  }
  return colon;
}

int parseRetries(const std::string& text) {
  int value = -1;
  const char* end = text.data() + text.size();
  // from_chars skips no blanks and takes no plus sign. "5x" stops before the end, "99999999999"
  // sets ec, and "-1" parses but fails the range test.
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end || value < 0 || value > kMaxRetries)
    throw UsageError("--retries takes a whole number from 0 to " + std::to_string(kMaxRetries) +
                     ", not '" + text + "'");
  return value;
}

// A repeated option is an error even with the same value. An empty string fills the slot too, so
// "given but empty" stays distinct from "not given".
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
  // A colon starts a port only when it comes after the closing bracket. In "[::1]" the last colon
  // is at 2 and the bracket at 4, so there is no port; in "[::1]:8080" the colon is at 5.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    const std::string port = authority.substr(colon + 1);
    int value = 0;
    const char* end = port.data() + port.size();
    auto [stop, ec] = std::from_chars(port.data(), end, value);
    // A leading zero is refused, so "080" and "0" both fail, as does the empty port of "host:".
    if (port.empty() || port[0] == '0' || ec != std::errc() || stop != end || value < 1 ||
        value > 65535)
      return false;
  }
  return isDnsName(host) || isBracketedIpv6(host);
}

Options parseOptions(const std::vector<std::string>& args) {
  Options options;
  std::optional<std::string> retries;
  bool endOfOptions = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is taken as a file name, and so is anything after "--", even "-x". An empty
    // argument lands here as well and is refused at the end.
    if (endOfOptions || arg.size() < 2 || arg[0] != '-' || arg == "-") {
      if (options.file) throw UsageError("only one FILE can be uploaded at a time");
      options.file = arg;
      continue;
    }
    if (arg == "--") {
      endOfOptions = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inlineValue;
    // Only long options split, and at the first "=": "--object=a=b" gives the value "a=b", while
    // "-q=1" stays whole and ends up as an unknown option.
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    // Moves i past the word it takes, so call it once per option. The next word is used as it is,
    // even when it begins with "-", which lets an object be named "-x".
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      return args[++i];
    };
    auto flag = [&]() {
      if (inlineValue) throw UsageError(name + " takes no value");
    };
    if (name == "--help" || name == "-h") {
      flag();
      // Parsing goes on after this, so a bad argument later on the line is still reported instead
      // of the help being shown.
      options.help = true;
    } else if (name == "--bucket") {
      setOnce(options.bucket, name, value());
    } else if (name == "--object") {
      setOnce(options.object, name, value());
    } else if (name == "--context") {
      setOnce(options.context, name, value());
    } else if (name == "--state") {
      // stateFile is a plain string in which empty means "not given"; an empty value therefore has
      // to be refused, or it would silently turn state keeping off.
      if (!options.stateFile.empty()) throw UsageError("--state given twice");
      options.stateFile = value();
      if (options.stateFile.empty()) throw UsageError("--state needs a file name");
    } else if (name == "--lbs") {
      std::string url = value();
      if (!isValidLbsUrl(url))
        throw UsageError("--lbs takes a URL of the form http://host[:port]/lbs, not '" + url + "'");
      options.lbsUrls.push_back(std::move(url));
    } else if (name == "--retries") {
      setOnce(retries, name, value());
    } else if (name == "--token-file") {
      setOnce(options.tokenFile, name, value());
    } else if (name == "--token") {
      setOnce(options.token, name, value());
    } else if (name == "--quiet" || name == "-q") {
      flag();
      options.quiet = true;
    } else if (name == "--json") {
      flag();
      options.json = true;
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  // Kept as text until now so that setOnce could catch a repeat; without --retries the default in
  // Options stays.
  if (retries) options.retries = parseRetries(*retries);
  if (options.token && options.tokenFile)
    throw UsageError("--token and --token-file cannot be combined");
  // An absent value passes, since the saved state may fill it in. An empty --context is let
  // through.
  for (const auto* text : {&options.bucket, &options.object, &options.file})
    if (*text && (*text)->empty()) throw UsageError("bucket, object and FILE cannot be empty");
  return options;
}

// The defaults, retry delays, exit codes and state layout are written out as plain text here, so a
// change to any of them in the code needs the same change in this string.
std::string usageText() {
  return R"(Usage: kel-upload --bucket B --object O [options] FILE
       kel-upload --state STATE [options]        (resume the upload saved in STATE)

Uploads FILE into object O of bucket B of the storage service, in parts, resumably.

Options:
  --bucket B         bucket to upload into
  --object O         object name in the bucket
  --context C        resume the earlier, interrupted upload whose context is C
  --state STATE      keep the upload's state in STATE, saved after every part the service
                     accepted; a later run with the same --state resumes it (also after the
                     tool was killed). Removed once the upload is complete.
  --lbs URL          load-balancing endpoint http://host[:port]/lbs; repeat for more, tried
                     in order (default: ORVELLE_KEL_LBS_URLS, else the library's built-in ones)
  --retries N        retry a failed upload N times from where it stopped (default 5): after
                     1 s, doubling up to 30 s, with jitter; the count starts again after a
                     try that got further. No host, a failed offset query, a failed part or
                     a failed request are retried; a bad parameter, a file that does not open
                     and an empty file are not.
  --token-file FILE  read the upload token from the first line of FILE
  --token T          the upload token on the command line (other users can see it; prefer
                     the KEL_TOKEN environment variable or --token-file)
  --quiet            no progress line
  --json             print the result as one JSON object
  --help             this text

The token comes from --token, --token-file, KEL_TOKEN or the token file saved in STATE, in that
order. It is never printed, logged or saved.

Progress (percent, bytes sent, rate, time left) is shown on stderr when it is a terminal.
At the end one line goes to stdout:
  status N NAME context CONTEXT
or with --json:
  {"status":N,"name":"NAME","context":"CONTEXT","bytes":B,"seconds":S}
(bytes: the bytes of FILE the service took during this run, to 1/1000 of the file when the run
resumed or failed; seconds: the run's wall time).

SIGINT or SIGTERM stops the upload cleanly: the state is saved and the command to resume is
printed. A second signal ends the tool at once.

Exit status: 0 the upload is complete; 1 it failed (the status says why); 2 usage error (also
a STATE that cannot be read or written, or that belongs to another upload or to a file that
changed since); 130 interrupted.

STATE is a text file of key=value lines (values with %, control bytes or DEL percent-escaped
as %XX), written to a temporary file in the same folder and renamed into place:
  format=1            this layout
  file=PATH           the full path of FILE
  size=BYTES          FILE's size and modification time (nanoseconds since 1970) when the
  mtime_ns=NS         upload began; a FILE that changed is not resumed
  bucket=B
  object=O
  lbs=URL,URL         the --lbs URLs (empty: none given)
  token_file=PATH     the --token-file path (never the token itself; empty: none)
  context=CONTEXT     the upload context reached (empty: nothing stored yet)
  progress=P          how far the service got, in thousandths of FILE
)";
}

}  // namespace kel_upload_tool
