#pragma once

// The command-line conventions of the tools: options parsed with getopt_long, so "--opt=value",
// "--opt value", "-o value", "-ovalue", option clusters ("-qv") and "--" work alike everywhere,
// options and operands may come in any order, and a long option may be shortened to any prefix
// that names only it. --help (-h), --version and --verbose (-v) are common to every tool.
//
// Not thread-safe: getopt_long keeps its state in globals. Tools parse once, on the main thread,
// before they start any other.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvelle_tool {

// A command line that cannot be run. what() is one line without the program name.
class UsageError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One option of a tool: its long name (without "--"), its one-letter form (0: none), whether it
// takes a value, and the number the tool knows it by (any value; the common options below do
// not reach the tool).
struct OptionSpec {
  const char* name;
  char letter;
  bool takesValue;
  int id;
};

// The options every tool has.
struct CommonOptions {
  bool help = false;     // --help, -h
  bool version = false;  // --version
  bool verbose = false;  // --verbose, -v
};

// Reads `args` (the arguments after the program name) against `options` plus the common ones,
// which are stored in *common (may be null).
// Calls `onOption(id, value)` for each option of `options` in the order given (value "" for an
// option without one) and returns the operands in their order. Throws UsageError for an unknown
// or ambiguous option, a missing value or a value given to an option that takes none; an
// exception of `onOption` passes through.
std::vector<std::string> parseCommandLine(
    const std::vector<std::string>& args, const std::vector<OptionSpec>& options,
    CommonOptions* common, const std::function<void(int id, const std::string& value)>& onOption);

}  // namespace orvelle_tool
