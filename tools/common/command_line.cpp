#include "command_line.h"

#include <getopt.h>

#include <string_view>

namespace orvelle_tool {
namespace {

// Common options take ids that no tool uses.
constexpr int kHelpId = -1000;
constexpr int kVersionId = -1001;
constexpr int kVerboseId = -1002;
// getopt_long's value of a long option without a letter: past every char.
constexpr int kLongOnlyBase = 0x10000;

std::string displayName(const OptionSpec& option, bool asLong) {
  if (asLong || option.letter == 0) return std::string("--") + option.name;
  return std::string("-") + option.letter;
}

}  // namespace

std::vector<std::string> parseCommandLine(
    const std::vector<std::string>& args, const std::vector<OptionSpec>& toolOptions,
    CommonOptions* common, const std::function<void(int id, const std::string& value)>& onOption) {
  CommonOptions ignored;
  if (common == nullptr) common = &ignored;
  std::vector<OptionSpec> all = toolOptions;
  all.push_back({"help", 'h', false, kHelpId});
  all.push_back({"version", 0, false, kVersionId});
  all.push_back({"verbose", 'v', false, kVerboseId});

  // ':' first: a missing value is told apart from an unknown option.
  std::string letters = ":";
  std::vector<option> table;
  for (size_t i = 0; i < all.size(); ++i) {
    const OptionSpec& spec = all[i];
    const int value = spec.letter != 0 ? static_cast<unsigned char>(spec.letter)
                                       : kLongOnlyBase + static_cast<int>(i);
    table.push_back({spec.name, spec.takesValue ? required_argument : no_argument, nullptr, value});
    if (spec.letter != 0) {
      letters += spec.letter;
      if (spec.takesValue) letters += ':';
    }
  }
  table.push_back({nullptr, 0, nullptr, 0});
  auto specOf = [&](int value) -> const OptionSpec* {
    for (size_t i = 0; i < all.size(); ++i) {
      const int expected = all[i].letter != 0 ? static_cast<unsigned char>(all[i].letter)
                                              : kLongOnlyBase + static_cast<int>(i);
      if (expected == value) return &all[i];
    }
    return nullptr;
  };

  // getopt_long permutes its argv: it works on a copy of the arguments.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back("tool");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  opterr = 0;  // messages are ours
  optind = 0;  // 0, not 1: glibc then starts over completely
  while (true) {
    const int c = getopt_long(argc, argv.data(), letters.c_str(), table.data(), nullptr);
    if (c == -1) break;
    if (c == '?') {
      // optopt tells the cases apart: a known option's value for a long option given a value
      // it does not take, an unknown letter, or 0 for an unknown or ambiguous long option
      // (glibc has then moved optind past that word).
      const OptionSpec* spec = optopt != 0 ? specOf(optopt) : nullptr;
      if (spec != nullptr)
        throw UsageError("option '--" + std::string(spec->name) + "' takes no value");
      if (optopt != 0)
        throw UsageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
      const std::string_view word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
      const std::string_view name = word.size() < 2 ? word : word.substr(2, word.find('=') - 2);
      int matches = 0;
      for (const OptionSpec& option : all)
        if (std::string_view(option.name).substr(0, name.size()) == name) ++matches;
      throw UsageError(std::string(matches > 1 ? "ambiguous" : "unknown") + " option '--" +
                       std::string(name) + "'");
    }
    if (c == ':') {
      // Only the last word can lack its value; optind has moved past it.
      const std::string_view word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
      const OptionSpec* spec = specOf(optopt);
      const bool asLong = word.substr(0, 2) == "--";
      throw UsageError("option '" + (spec ? displayName(*spec, asLong) : std::string(word)) +
                       "' needs a value");
    }
    const OptionSpec* spec = specOf(c);
    if (spec == nullptr) continue;  // cannot happen: getopt_long returns only table values
    switch (spec->id) {
      case kHelpId:
        common->help = true;
        break;
      case kVersionId:
        common->version = true;
        break;
      case kVerboseId:
        common->verbose = true;
        break;
      default:
        onOption(spec->id, spec->takesValue && optarg ? optarg : "");
    }
  }
  std::vector<std::string> operands;
  for (int i = optind; i < argc; ++i) operands.emplace_back(argv[static_cast<size_t>(i)]);
  return operands;
}

}  // namespace orvelle_tool
