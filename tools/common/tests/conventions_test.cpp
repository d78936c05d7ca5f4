// What every tool does the same way, on the real binaries: --help within 80 columns with the
// sections a manual page is made from, --version, and the two-line usage error, whichever form
// an option takes.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/child_process.h"

namespace {

struct Tool {
  const char* name;
  const char* path;
  std::vector<std::string> usageError;  // arguments that are refused before anything runs
  const char* reason;                   // the first line's text after "TOOL: "
};

const Tool kTools[] = {
    {"kel-upload", KEL_UPLOAD_PATH, {"--retries=x", "f.bin"}, "--retries takes a whole number"},
    {"melody-fingerprint", MELODY_FINGERPRINT_PATH, {"--type", "9", "a.wav"}, "--type must be"},
    {"kel-storage-server", KEL_STORAGE_SERVER_PATH, {"--port=1"}, "--root DIR is required"},
    {"melody-match", MELODY_MATCH_PATH, {"query", "idx", "--top=0", "a.wav"}, "--top must be"},
};

// Standard input is /dev/null, so a tool that reads it meets end of file at once instead of
// waiting on the test's own input. A tool still running after 30 seconds is killed and gives
// status -1, which fails the status checks below.
orvelle::test::ChildResult RunTool(const Tool& tool, const std::vector<std::string>& args) {
  orvelle::test::ChildOptions options;
  options.stdin_path = "/dev/null";
  return orvelle::test::RunChild(tool.path, args, options, std::chrono::seconds(30));
}

TEST(ToolConventions, HelpVersionAndUsageErrors) {
  for (const Tool& tool : kTools) {
    // The same checks run for each tool, so the trace adds the tool's name to a failure.
    SCOPED_TRACE(tool.name);
    const orvelle::test::ChildResult help = RunTool(tool, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + tool.name + " ", 0), 0u) << help.out;
    for (const char* section : {"\nOptions:\n", "\nExit status:\n", "\nEnvironment:\n"})
      EXPECT_NE(help.out.find(section), std::string::npos) << section;
    for (const char* option : {"  -h, --help ", "  -v, --verbose ", "      --version "})
      EXPECT_NE(help.out.find(option), std::string::npos) << option;
    size_t start = 0;
    // end - start is the line's length in bytes without its line end: 80 passes, 81 fails. The
    // loop leaves start just past the last line end, so for "ab\ncd" it stops at 3 while the size
    // is 5, and the check after it fails.
    for (size_t end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1)
      EXPECT_LE(end - start, 80u) << help.out.substr(start, end - start);
    EXPECT_EQ(start, help.out.size());  // ends in a line end
    // A tab counts as one byte above but can fill several columns, so the width check holds only
    // without tabs.
    EXPECT_EQ(help.out.find('\t'), std::string::npos);

    const orvelle::test::ChildResult version = RunTool(tool, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(tool.name) + " " + PROJECT_VERSION_TEXT + "\n");

    const std::string tryHelp = std::string("Try '") + tool.name + " --help'.\n";
    struct Refused {
      std::vector<std::string> args;
      std::string reason;
    } refused[] = {
        {tool.usageError, tool.reason},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--help=yes"}, "option '--help' takes no value"},
        {{"-Z"}, "unknown option '-Z'"},
    };
    for (const Refused& r : refused) {
      const orvelle::test::ChildResult run = RunTool(tool, r.args);
      EXPECT_EQ(run.status, 2) << r.reason;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.rfind(std::string(tool.name) + ": " + r.reason, 0), 0u) << run.err;
      const size_t firstEnd = run.err.find('\n');
      // All that follows the first line must equal the hint, so a third line fails too. Without a
      // line end, npos + 1 wraps to 0 and the whole text is compared.
      EXPECT_EQ(run.err.substr(firstEnd + 1), tryHelp) << run.err;
    }
  }
}

}  // namespace
