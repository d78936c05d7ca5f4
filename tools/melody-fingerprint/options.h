#pragma once

// Command line of melody-fingerprint:
//   melody-fingerprint [--type N] [--raw] [--block SAMPLES] [--landmarks] [--json] [-o FILE] INPUT
//   melody-fingerprint --capture SECONDS [--type N] [--json] [-o FILE]
// parseOptions only reads arguments; it opens nothing and prints nothing.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_line.h"

namespace melody_fingerprint {

struct Options {
  int type = 5;                     // fingerprint type 1..5 (3, 6, 9, 12, 15 s)
  bool raw = false;                 // INPUT is headerless s16le mono 8000 Hz
  uint32_t blockSamples = 4096;     // samples per engine feed
  bool landmarks = false;           // print the landmark lines instead of the hex
  bool json = false;                // print one JSON object instead of the hex
  std::string outputFile;           // write the fingerprint bytes here ("-": standard output)
  std::string imageFile;            // --image: draw the spectrogram and landmarks here (PNG)
  bool typeGiven = false;           // --type was given (else a file gets the longest that fits)
  std::string input;                // the first INPUT: a path, or "-" for standard input
  std::vector<std::string> inputs;  // every INPUT, in order; empty with --capture
  int captureSeconds = 0;  // --capture: seconds to record from the capture device (0: none)
  bool help = false;       // --help: print usageText() and succeed; nothing else is set
  bool version = false;    // --version: print the version line and succeed
  bool verbose = false;    // -v, --verbose: debug output on standard error
};

// A command line that cannot be run. what() is one line without the program name.
using UsageError = orvelle_tool::UsageError;

// The largest block: its byte count must fit the engine's 32-bit byte count.
inline constexpr uint32_t kMaxBlockSamples = UINT32_MAX / 2;

// Parses the arguments after the program name. Long options take their value as the next
// argument or after '='; "--" ends the options. Throws UsageError on an unknown option, a missing
// or malformed value, a type outside 1..5, a block of 0 or more than kMaxBlockSamples samples,
// --landmarks together with --json, "-o -" together with either, no INPUT, "-" given twice or
// -o or --image with more than one INPUT, --image with --capture.
// With --capture SECONDS (3 to 15) there is no INPUT; --raw, --block and --landmarks are refused,
// and the type is the longest that SECONDS holds unless --type names one that fits.
Options parseOptions(const std::vector<std::string>& args);

// The --help text, ending in a newline.
std::string usageText();

}  // namespace melody_fingerprint
