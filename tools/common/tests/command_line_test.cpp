// The tools' common option parser: every form of an option, and every way a command line fails.
#include "command_line.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace orvelle_tool {
namespace {

enum { kName, kCount, kFlag, kOut };
const std::vector<OptionSpec> kTable = {
    {"name", 0, true, kName},
    {"count", 'n', true, kCount},
    {"flag", 'f', false, kFlag},
    {"output", 'o', true, kOut},
};

// The options seen, as "id=value" words, then "|" and the operands.
std::string Parse(const std::vector<std::string>& args, CommonOptions* common = nullptr) {
  CommonOptions local;
  std::string seen;
  const std::vector<std::string> operands = parseCommandLine(
      args, kTable, common ? common : &local,
      [&](int id, const std::string& v) { seen += std::to_string(id) + "=" + v + " "; });
  seen += "|";
  for (const std::string& operand : operands) seen += " " + operand;
  return seen;
}

TEST(CommandLine, EveryFormOfAnOption) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"--name=a", "--name", "b", "--name="}, "0=a 0=b 0= |"},
      {{"-n", "5", "-n7", "--count", "-1"}, "1=5 1=7 1=-1 |"},  // a value may start with '-'
      {{"-fo", "x", "-fox"}, "2= 3=x 2= 3=x |"},                // a cluster of letters
      {{"in1", "--flag", "in2", "-", "--", "--name", "-f"}, "2= | in1 in2 - --name -f"},
      {{"--na=a", "--fl"}, "0=a 2= |"},  // a prefix that names one option
      {{""}, "| "},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.args), c.expected) << c.expected;

  CommonOptions common;
  EXPECT_EQ(Parse({"-v", "--help", "--version", "x"}, &common), "| x");
  EXPECT_TRUE(common.verbose && common.help && common.version);
  CommonOptions none;
  Parse({"--verbose"}, &none);
  EXPECT_TRUE(none.verbose && !none.help && !none.version);
}

TEST(CommandLine, RefusalsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-fx"}, "unknown option '-x'"},
      {{"--name"}, "option '--name' needs a value"},
      {{"-n"}, "option '-n' needs a value"},
      {{"--count"}, "option '--count' needs a value"},
      {{"--flag=yes"}, "option '--flag' takes no value"},
      {{"--ver"}, "ambiguous option '--ver'"},  // --version or --verbose
  };
  for (const Case& c : cases) {
    try {
      Parse(c.args);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The tool's own refusal passes through, and a later parse starts afresh.
  EXPECT_THROW(parseCommandLine({"--name", "x"}, kTable, nullptr,
                                [](int, const std::string&) { throw UsageError("no"); }),
               UsageError);
  EXPECT_EQ(Parse({"a", "--flag"}), "2= | a");
}

}  // namespace
}  // namespace orvelle_tool
