#pragma once

// The command line of melody-match:
//   melody-match add INDEX FILE... [-j N]
//   melody-match remove INDEX NAME...
//   melody-match list INDEX [--json]
//   melody-match stats INDEX [--json]
//   melody-match query INDEX [--top N] [--json] [--image PNG]
//                            (FILE | --fingerprint FPFILE | --capture SECONDS)

#include <string>
#include <vector>

#include "command_line.h"

namespace melody_match_tool {

using orvelle_tool::UsageError;

enum class Command { None, Add, Remove, List, Stats, Query };

struct Options {
  bool help = false;
  bool version = false;
  bool verbose = false;
  Command command = Command::None;
  std::string index;
  std::vector<std::string> operands;  // add: files; remove: names; query: at most one file
  int jobs = 1;
  int top = 1;
  bool json = false;
  std::string image;
  std::string fingerprint;
  int captureSeconds = 0;
};

inline constexpr int kMaxJobs = 256;
inline constexpr int kMaxTop = 1000;

// Parses the arguments after the program name. Throws UsageError.
Options parseOptions(const std::vector<std::string>& args);

// The --help text, lines within 80 columns.
std::string usageText();

}  // namespace melody_match_tool
