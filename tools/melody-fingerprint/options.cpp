/*
 * Turns the argument list into an Options value in two stages. The loop in parseOptions() checks
 * each argument by itself, fills in its field and sets operands aside; the tests after it judge
 * combinations, so argument order does not matter to them. A failed check throws UsageError with a
 * finished message, so the caller gets no half-checked result. --help is the exception: it returns
 * from inside the loop, before combinations are looked at.
 */
#include "options.h"

#include <optional>

#include "capture.h"

namespace melody_fingerprint {
namespace {

// Decimal digits only (no sign, no spaces, no base prefix); nullopt when malformed or > limit.
std::optional<uint64_t> parseCount(const std::string& text, uint64_t limit) {
  // Nineteen digits stay below 10^19, which fits in 64 bits (the maximum is about 1.8 * 10^19), so
  // the value cannot wrap before it is compared with the limit. Leading zeros count towards the
  // nineteen.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  // The type and block size start with usable defaults, so their values cannot tell whether the
  // user set them; the --capture checks need to know.
  bool typeGiven = false, rawOrBlockGiven = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is an operand (standard input), and so is an empty argument. After "--" even
    // "-x.wav" lands here.
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }

    std::string name = arg;
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0) {
      // Only the first '=' splits, so "--output=a=b" names the file "a=b". Short options are not
      // split: "-o=x" is unknown.
      if (auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
    }
    // Moves i past the value it takes, so it must be called just once per option. The next
    // argument is taken whatever it looks like, which is how "-o -" works.
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
      return args[++i];
    };
    auto noValue = [&] {
      if (inlineValue) throw UsageError("option " + name + " takes no value");
    };

    if (name == "--help" || name == "-h") {
      noValue();
      // Later arguments stay unread: "--help --type 9" succeeds, while "--type 9 --help" fails at
      // the type.
      options.help = true;
      return options;
    } else if (name == "--type") {
      std::string v = value();
      // The limit of 1000 only has to exceed 5; larger numbers come back as nullopt and get the
      // same message.
      auto n = parseCount(v, 1000);
      if (!n || *n < 1 || *n > 5) throw UsageError("--type must be 1 to 5, not '" + v + "'");
      options.type = static_cast<int>(*n);
      typeGiven = true;
    } else if (name == "--block") {
      std::string v = value();
      // At the limit, 2147483647 samples are 4294967294 bytes, still within 32 bits.
      auto n = parseCount(v, kMaxBlockSamples);
      if (!n || *n == 0) {
        throw UsageError("--block must be a number of samples from 1 to " +
                         std::to_string(kMaxBlockSamples) + ", not '" + v + "'");
      }
      options.blockSamples = static_cast<uint32_t>(*n);
      rawOrBlockGiven = true;
    } else if (name == "--raw") {
      noValue();
      options.raw = true;
      rawOrBlockGiven = true;
    } else if (name == "--landmarks") {
      noValue();
      options.landmarks = true;
    } else if (name == "--json") {
      noValue();
      options.json = true;
    } else if (name == "--capture") {
      std::string v = value();
      auto n = parseCount(v, 1000);
      if (!n || *n < 3 || *n > 15) {
        throw UsageError("--capture must be 3 to 15 seconds, not '" + v + "'");
      }
      options.captureSeconds = static_cast<int>(*n);
    } else if (name == "-o" || name == "--output") {
      options.outputFile = value();
      // An empty outputFile means that no file was asked for, so "--output=" has to be refused or
      // it would be silently ignored.
      if (options.outputFile.empty()) throw UsageError("-o needs a file name");
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }

  if (options.landmarks && options.json) {
    throw UsageError("--landmarks and --json cannot be combined");
  }
  // Both results would go to standard output, mixing binary bytes with text.
  if (options.outputFile == "-" && (options.landmarks || options.json)) {
    throw UsageError("-o - cannot be combined with --landmarks or --json");
  }
  // Accepted values start at 3, so 0 can only mean that --capture was not given.
  if (options.captureSeconds != 0) {
    if (!positional.empty()) throw UsageError("--capture takes no INPUT ('" + positional[0] + "')");
    if (options.landmarks) throw UsageError("--landmarks cannot be combined with --capture");
    if (rawOrBlockGiven) throw UsageError("--raw and --block cannot be combined with --capture");
    // Type N covers 3 * N seconds: with --capture 7, --type 2 (6 s) passes and --type 3 (9 s) is
    // refused.
    if (!typeGiven) {
      options.type = longestTypeFor(options.captureSeconds);
    } else if (3 * options.type > options.captureSeconds) {
      throw UsageError("--type " + std::to_string(options.type) + " needs " +
                       std::to_string(3 * options.type) + " s, more than --capture " +
                       std::to_string(options.captureSeconds));
    }
    return options;
  }
  if (positional.empty()) throw UsageError("missing INPUT");
  if (positional.size() > 1) throw UsageError("more than one INPUT ('" + positional[1] + "')");
  options.input = positional[0];
  return options;
}

// The ranges and defaults in this text are literals, not built from the constants, so a change to
// a limit or default must be repeated here.
std::string usageText() {
  return R"(usage: melody-fingerprint [--type N] [--raw] [--block SAMPLES] [--landmarks] [--json]
                          [-o FILE] INPUT
       melody-fingerprint --capture SECONDS [--type N] [--json] [-o FILE]

Prints the audio fingerprint of the first 3 to 15 seconds of INPUT, or of SECONDS seconds
recorded from the default capture device, as one line of lowercase hex.

INPUT is any audio file libsndfile reads (WAV, FLAC, Ogg/Vorbis, ...); it is downmixed to mono and
resampled to 8000 Hz 16-bit. "-" reads standard input.

  --type N         fingerprint type 1 to 5: the first 3, 6, 9, 12 or 15 s (default 5)
  --raw            INPUT is headerless signed 16-bit little-endian mono PCM at 8000 Hz
  --block SAMPLES  feed the engine blocks of SAMPLES samples (default 4096)
  --landmarks      print the landmarks instead of the hex, one line each:
                   SHIFT FRAME BAND VALUE (SHIFT 0 to 3, VALUE with 9 significant digits)
  --json           print one JSON object instead of the hex:
                   {"type":N,"seconds":S,"landmarks":[C0,C1,C2,C3],"fingerprint":"BASE64"}
                   (landmark counts of shifts 0 to 3; the fingerprint bytes in base64)
  -o, --output FILE
                   write the fingerprint bytes (4-byte stage code + gzip) to FILE instead of
                   printing the hex; "-o -" writes them to standard output. With --landmarks or
                   --json, FILE gets the bytes and standard output gets the landmarks or the JSON
                   ("-o -" cannot be combined with them). --landmarks and --json exclude each other.
  --capture SECONDS
                   record SECONDS seconds (3 to 15) of 8000 Hz mono audio from the default
                   capture device instead of reading INPUT, and print the fingerprint of the
                   longest type they hold (--type N picks a shorter one). While recording, a
                   level meter and the seconds recorded are shown on standard error when it is
                   a terminal. The device is ALSA's "default" unless ORVELLE_CAPTURE_DEVICE names
                   another. Cannot be combined with INPUT, --raw, --block or --landmarks.
  -h, --help       show this help

Exit status: 0 success; 2 usage error; 1 anything else (unreadable or undecodable input, input
shorter than the type needs, no fingerprint because the audio is silent or has no usable peaks;
with --capture: no capture device, access to it refused, a format it cannot record).
)";
}

}  // namespace melody_fingerprint
