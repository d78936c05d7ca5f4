/*
 * Turns the argument list into one checked Options value, or throws UsageError with a message for
 * the user, and supplies the help text. Values are checked one at a time while the arguments are
 * parsed. Rules about combinations wait until everything has been seen, so the order of the
 * options does not matter. From there a recording run and a run over INPUTs take separate paths,
 * each with its own checks and its own return.
 */
#include "options.h"

#include <algorithm>
#include <optional>

#include "capture.h"
#include "command_line.h"

namespace melody_fingerprint {
namespace {

// Decimal digits only (no sign, no spaces, no base prefix); nullopt when malformed or > limit.
std::optional<uint64_t> parseCount(const std::string& text, uint64_t limit) {
  // Nineteen digits make at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow. Leading zeros count towards the nineteen.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "305" the value goes 0, 3, 30, 305.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

}  // namespace

// After help or version only the values parsed so far are filled in. After a recording run inputs
// stays unfilled; otherwise inputs holds at least one name and input repeats the first.
Options parseOptions(const std::vector<std::string>& args) {
  // These ids tie the rows of the table to the cases of the switch, so a new option needs an entry
  // in both.
  enum Id { kType, kBlock, kRaw, kLandmarks, kJson, kCapture, kOutput, kImage };
  // Each row gives the long name, the short letter or 0, whether a value follows, and the id
  // handed to the callback. The table is built once, on the first call.
  static const std::vector<orvelle_tool::OptionSpec> table = {
      {"type", 0, true, kType},       {"block", 0, true, kBlock},
      {"raw", 0, false, kRaw},        {"landmarks", 0, false, kLandmarks},
      {"json", 0, false, kJson},      {"capture", 0, true, kCapture},
      {"output", 'o', true, kOutput}, {"image", 0, true, kImage},
  };
  Options options;
  // Options alone cannot tell a default from the same value given explicitly: --block=4096 asks
  // for the default size, yet must still clash with --capture.
  bool typeGiven = false, rawOrBlockGiven = false;
  orvelle_tool::CommonOptions common;
  const std::vector<std::string> positional =
      orvelle_tool::parseCommandLine(args, table, &common, [&](int id, const std::string& v) {
        switch (id) {
          case kType: {
            auto n = parseCount(v, 1000);
            // The empty result has to be tested before *n is read. "7" parses and fails the range,
            // "x" does not parse, and both get the same message.
            if (!n || *n < 1 || *n > 5) throw UsageError("--type must be 1 to 5, not '" + v + "'");
            options.type = static_cast<int>(*n);
            typeGiven = true;
            return;
          }
          case kBlock: {
            auto n = parseCount(v, kMaxBlockSamples);
            // parseCount accepts 0, so it is turned down here.
            if (!n || *n == 0) {
              throw UsageError("--block must be a number of samples from 1 to " +
                               std::to_string(kMaxBlockSamples) + ", not '" + v + "'");
            }
            options.blockSamples = static_cast<uint32_t>(*n);
            rawOrBlockGiven = true;
            return;
          }
          case kRaw:
            options.raw = true;
            rawOrBlockGiven = true;
            return;
          case kLandmarks:
            options.landmarks = true;
            return;
          case kJson:
            options.json = true;
            return;
          case kCapture: {
            auto n = parseCount(v, 1000);
            // The lower bound also keeps a given length from being 0, which the checks further
            // down take to mean that no recording was asked for.
            if (!n || *n < 3 || *n > 15) {
              throw UsageError("--capture must be 3 to 15 seconds, not '" + v + "'");
            }
            options.captureSeconds = static_cast<int>(*n);
            return;
          }
          case kOutput:
            // An empty name would look the same as no -o at all in the later checks.
            if (v.empty()) throw UsageError("-o needs a file name");
            options.outputFile = v;
            return;
          case kImage:
            if (v.empty()) throw UsageError("--image needs a file name");
            options.imageFile = v;
            return;
        }
      });
  options.help = common.help;
  options.version = common.version;
  options.verbose = common.verbose;
  // Leaving before the combination checks lets --help work without an INPUT. A malformed option
  // value has already thrown by now.
  if (options.help || options.version) return options;

  if (options.landmarks && options.json) {
    throw UsageError("--landmarks and --json cannot be combined");
  }
  // The fingerprint bytes and the text would both go to standard output.
  if (options.outputFile == "-" && (options.landmarks || options.json)) {
    throw UsageError("-o - cannot be combined with --landmarks or --json");
  }
  if (options.captureSeconds != 0) {
    if (!positional.empty()) throw UsageError("--capture takes no INPUT ('" + positional[0] + "')");
    if (options.landmarks) throw UsageError("--landmarks cannot be combined with --capture");
    if (rawOrBlockGiven) throw UsageError("--raw and --block cannot be combined with --capture");
    if (!options.imageFile.empty()) throw UsageError("--image cannot be combined with --capture");
    // Type N needs 3 * N seconds. With --capture=10, --type=3 needs 9 and passes, while --type=4
    // needs 12 and is refused.
    if (!typeGiven) {
      options.type = longestTypeFor(options.captureSeconds);
    } else if (3 * options.type > options.captureSeconds) {
      throw UsageError("--type " + std::to_string(options.type) + " needs " +
                       std::to_string(3 * options.type) + " s, more than --capture " +
                       std::to_string(options.captureSeconds));
    }
    // The type is settled by now, whether chosen or given, so typeGiven is not passed on from this
    // path.
    return options;
  }
  if (positional.empty()) throw UsageError("missing INPUT");
  // The first read uses up standard input. Only the name "-" is counted, so an ordinary file may
  // be listed twice.
  if (std::count(positional.begin(), positional.end(), "-") > 1)
    throw UsageError("standard input ('-') can be read only once");
  if (positional.size() > 1 && !options.outputFile.empty())
    throw UsageError("-o takes the fingerprint of one INPUT, not of " +
                     std::to_string(positional.size()));
  if (positional.size() > 1 && !options.imageFile.empty())
    throw UsageError("--image draws one INPUT, not " + std::to_string(positional.size()));
  // The length of an INPUT is not known here, so the caller is told whether the type was requested
  // or is still open.
  options.typeGiven = typeGiven;
  options.inputs = positional;
  // The check for a missing INPUT above guarantees that this element exists.
  options.input = positional[0];
  return options;
}

// The raw literal is printed exactly as laid out, and a closing parenthesis directly followed by a
// double quote would end it early. Its ranges and exclusions are written by hand, so a change to
// the checks in parseOptions has to be repeated here.
std::string usageText() {
  return R"(Usage: melody-fingerprint [OPTION]... INPUT...
  or:  melody-fingerprint --capture=SECONDS [--type=N] [--json] [-o FILE]
Print the audio fingerprint of the first 3 to 15 seconds of INPUT, or of
SECONDS seconds recorded from the default capture device, as one line of
lowercase hex (a 4-byte stage code and a gzip stream).

INPUT is any audio file libsndfile reads (WAV, FLAC, Ogg/Vorbis, MP3, ...),
downmixed to mono and resampled to 8000 Hz 16-bit; "-" reads standard input.
With several INPUTs each gets its result on its own line, NAME<TAB>HEX (with
--json one object per line with "file"); one that fails prints its error and
the others go on.

Options:
      --type=N           fingerprint type 1 to 5: the first 3, 6, 9, 12 or 15 s
                         (default: the longest that the input's length allows)
      --raw              INPUT is headerless signed 16-bit little-endian mono
                         PCM at 8000 Hz
      --block=SAMPLES    feed the engine blocks of SAMPLES samples (default
                         4096); the fingerprint does not depend on it
      --landmarks        print the landmarks instead of the hex, one line each:
                         SHIFT FRAME BAND VALUE (VALUE with 9 digits)
      --json             print one JSON object instead of the hex:
                         {"type":N,"seconds":S,"duration":D,"landmarks":
                         [C0,C1,C2,C3],"fingerprint":"BASE64"} (D: the
                         input's length in seconds; landmark counts of
                         shifts 0 to 3; the fingerprint bytes in base64)
  -o, --output=FILE      write the fingerprint bytes to FILE instead of
                         printing the hex ("-": to standard output), by
                         replacing FILE once all is written (a device or a
                         FIFO is written in place); with --landmarks or
                         --json, FILE gets the bytes and standard output the
                         landmarks or the JSON; one INPUT only
      --image=PNG        also draw the spectrogram of the fingerprinted seconds
                         with the landmarks of each shift (shifts 0 to 3 in
                         red, green, blue, yellow) as a PNG; one INPUT only
      --capture=SECONDS  record SECONDS seconds (3 to 15) of 8000 Hz mono audio
                         from the default capture device instead of reading
                         INPUT and print the fingerprint of the longest type
                         they hold (--type picks a shorter one); a level meter
                         is shown on standard error when it is a terminal
  -v, --verbose          what was decoded, and the libraries' debug output, on
                         standard error
  -h, --help             display this help and exit
      --version          output version information and exit

--landmarks and --json exclude each other; "-o -" goes with neither. --capture
cannot be combined with INPUT, --raw, --block, --landmarks or --image.

Exit status:
  0    success
  1    unreadable or undecodable input, input shorter than the type needs, no
       fingerprint (silent audio, no usable peaks), FILE not written (any of
       several INPUTs); with --capture: no capture device, access to it
       refused, a format it cannot record
  2    usage error

Environment:
  ORVELLE_CAPTURE_DEVICE  the ALSA capture device of --capture (default:
                          "default")
  ORVELLE_COMPONENT_PATH  folders searched first for the recognition library
                          (--capture)
  ORVELLE_DEBUG_OUTPUT    1: the libraries' debug output on standard error
)";
}

}  // namespace melody_fingerprint
