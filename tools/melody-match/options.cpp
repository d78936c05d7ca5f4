/*
 * Turns the arguments into one Options value, or throws a UsageError that says what is wrong with
 * them. Option values are checked first, inside the callback given to the shared command-line
 * parser, which also notes each option by name. The command word then decides which noted options
 * may stand, and last the operands are split into index folder and rest and counted against what
 * the command needs. Nothing here looks at the disk.
 */
#include "options.h"

#include <optional>

namespace melody_match_tool {
namespace {

// Takes decimal digits only: a sign, a space or an empty text gives nullopt, as does a value above
// `limit`. Nine digits make at most 999999999, which fits a 32-bit long, so the sum cannot
// overflow before the limit is tested. Leading zeros count towards the nine.
std::optional<long> parseNumber(const std::string& text, long limit) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

// parseNumber tests the upper bound and this function the lower one, so bad digits and both range
// errors end in one message. For --capture 2 it reads "--capture must be 3 to 15 seconds, not
// '2'".
int rangedNumber(const std::string& option, const std::string& text, long low, long high,
                 const char* unit) {
  const auto n = parseNumber(text, high);
  if (!n || *n < low) {
    throw UsageError(option + " must be " + std::to_string(low) + " to " + std::to_string(high) +
                     unit + ", not '" + text + "'");
  }
  return static_cast<int>(*n);
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args) {
  enum Id { kJobs, kTop, kJson, kImage, kFingerprint, kCapture };
  static const std::vector<orvelle_tool::OptionSpec> table = {
      {"jobs", 'j', true, kJobs},
      {"top", 0, true, kTop},
      {"json", 0, false, kJson},
      {"image", 0, true, kImage},
      {"fingerprint", 0, true, kFingerprint},
      {"capture", 0, true, kCapture},
  };
  Options o;
  std::vector<std::string> given;  // options as the user named them, for the command check
  orvelle_tool::CommonOptions common;
  std::vector<std::string> operands =
      orvelle_tool::parseCommandLine(args, table, &common, [&](int id, const std::string& v) {
        switch (id) {
          case kJobs:
            o.jobs = rangedNumber("-j", v, 1, kMaxJobs, "");
            // Noted as -j even when --jobs was typed, because the allowed lists below compare this
            // exact spelling. A repeated option overwrites the earlier value and is noted twice,
            // which does no harm there.
            given.push_back("-j");
            return;
          case kTop:
            o.top = rangedNumber("--top", v, 1, kMaxTop, "");
            given.push_back("--top");
            return;
          case kJson:
            o.json = true;
            given.push_back("--json");
            return;
          case kImage:
            // An empty name in Options means the option was not given, so an empty value has to be
            // refused here.
            if (v.empty()) throw UsageError("--image needs a file name");
            o.image = v;
            given.push_back("--image");
            return;
          case kFingerprint:
            if (v.empty()) throw UsageError("--fingerprint needs a file name");
            o.fingerprint = v;
            given.push_back("--fingerprint");
            return;
          case kCapture:
            // The lower bound of 3 keeps a requested capture apart from 0, which means no capture
            // when the sources are counted.
            o.captureSeconds = rangedNumber("--capture", v, 3, 15, " seconds");
            given.push_back("--capture");
            return;
        }
      });
  o.help = common.help;
  o.version = common.version;
  o.verbose = common.verbose;
  // Returns before a command is required, so --help alone is accepted; command is still None then.
  if (o.help || o.version) return o;

  if (operands.empty()) throw UsageError("missing command (add, remove, list, stats or query)");
  const std::string command = operands.front();
  // What the command accepts from `given`. Help, version and verbose are not noted there, so they
  // pass this check with any command.
  std::vector<std::string> allowed;
  if (command == "add") {
    o.command = Command::Add;
    allowed = {"-j"};
  } else if (command == "remove") {
    o.command = Command::Remove;
  } else if (command == "list" || command == "stats") {
    o.command = command == "list" ? Command::List : Command::Stats;
    allowed = {"--json"};
  } else if (command == "query") {
    o.command = Command::Query;
    allowed = {"--top", "--json", "--image", "--fingerprint", "--capture"};
  } else {
    throw UsageError("unknown command '" + command + "'");
  }
  // Runs before the operands are counted: "list -j 2" is refused for -j, not for the absent
  // folder.
  for (const std::string& option : given) {
    bool ok = false;
    for (const std::string& a : allowed) ok = ok || a == option;
    if (!ok) throw UsageError(option + " does not go with " + command);
  }
  if (operands.size() < 2) throw UsageError(command + " needs an INDEX folder");
  o.index = operands[1];
  // The size check above makes begin() + 2 valid; with an index alone it equals end() and the rest
  // is empty.
  o.operands.assign(operands.begin() + 2, operands.end());

  switch (o.command) {
    case Command::Add:
      if (o.operands.empty()) throw UsageError("add needs at least one FILE");
      break;
    case Command::Remove:
      if (o.operands.empty()) throw UsageError("remove needs at least one NAME");
      break;
    case Command::List:
    case Command::Stats:
      if (!o.operands.empty()) {
        throw UsageError(command + " takes only an INDEX ('" + o.operands[0] + "')");
      }
      break;
    case Command::Query: {
      // Each FILE counts, so two files are refused like a file with --capture: "query idx a.wav
      // --capture 5" gives 1 + 0 + 1 = 2.
      const int sources = static_cast<int>(o.operands.size()) + (o.fingerprint.empty() ? 0 : 1) +
                          (o.captureSeconds != 0 ? 1 : 0);
      if (sources == 0) throw UsageError("query needs a FILE, --fingerprint or --capture");
      if (sources > 1) {
        throw UsageError("query takes one of FILE, --fingerprint and --capture, and one only");
      }
      break;
    }
    case Command::None:
      break;
  }
  return o;
}

// The ranges and defaults in this text are literals: a change to the bounds in parseOptions or the
// defaults in Options has to be repeated here.
std::string usageText() {
  return R"(Usage: melody-match add INDEX FILE... [-j N]
  or:  melody-match remove INDEX NAME...
  or:  melody-match list INDEX [--json]
  or:  melody-match stats INDEX [--json]
  or:  melody-match query INDEX [--top N] [--json] [--image PNG]
                              (FILE | --fingerprint FPFILE | --capture SECONDS)
Recognise music: keep an index of reference tracks in the folder INDEX and
name the track, and the time in it, that a recording comes from.

  add      index each FILE (any audio file libsndfile reads) under its file
           name without extension; a file whose content is in the index
           already is skipped, one that cannot be decoded is named and the
           others go on; progress on standard error when it is a terminal
  remove   remove the tracks of those names
  list     one line per track: ID, NAME, seconds, added (UTC), SHA-256, source
  stats    tracks, hours of audio, postings, bytes on disk
  query    one line per match, best first:
             NAME  at 73.2 s  score 41  (2nd best 6)
           (where in NAME the recording starts, the votes that agree on
           that time, and the best score of any other track); "no match"
           unless the best track scores above what chance gives in this
           index and twice what any track at another time scores

Options:
  -j, --jobs=N           add: decode and hash N files at a time (default 1)
      --top=N            query: up to N matching tracks (default 1)
      --json             list, stats, query: print one JSON object instead
      --image=PNG        query: draw the recording's peaks over the best
                         track's at the time found, on its spectrogram
      --fingerprint=FILE query: the recording is fingerprint bytes (as
                         melody-fingerprint -o writes them, or their hex)
      --capture=SECONDS  query: record SECONDS (3 to 15) seconds from the
                         default capture device
  -v, --verbose          debug output on standard error
  -h, --help             display this help and exit
      --version          output version information and exit

Exit status:
  0    success; query: a match
  1    query: no match
  2    usage error, or any other failure (an index that cannot be opened, a
       file that cannot be read or decoded, ...)

Environment:
  ORVELLE_CAPTURE_DEVICE  the ALSA capture device of --capture (default
                          "default"); ALSA_CONFIG_PATH as ALSA reads it
)";
}

}  // namespace melody_match_tool
