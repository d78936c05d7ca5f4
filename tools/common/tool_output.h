#pragma once

// How the tools talk to their user. Every failure is one line on standard error,
// "TOOL: message"; a usage error adds "Try 'TOOL --help'." on a second line. Results go to
// standard output, and a result that could not be written is a failure of its own (exit 1):
// a full disk or a closed pipe must not pass for success.

#include <cstdio>
#include <string>

namespace orvelle_tool {

// Exit statuses shared by the tools.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// "TOOL: message" and a line end on standard error, in one write.
void printError(const char* tool, const std::string& message);
// printError, then "Try 'TOOL --help'." on a line of its own.
void printUsageError(const char* tool, const std::string& message);

// "TOOL VERSION" and a line end, VERSION being the project's version.
std::string versionLine(const char* tool);
// The project's version, e.g. "1.0.0".
const char* projectVersion();

// Turns on the libraries' debug output on standard error (ORVELLE_DEBUG_OUTPUT=1), for
// -v/--verbose. Call before any library is loaded or has written debug output: the setting is
// read once.
void enableDebugOutput();

// `text` as a JSON string, quotes included: '"' and '\\' escaped, control bytes and DEL as
// \n, \r, \t or \u00XX; every other byte as it is (UTF-8 passes through).
std::string jsonString(const std::string& text);

// Writes `text` to `out`. False, with errno set, when not all of it could be written.
bool writeAll(std::FILE* out, const std::string& text);
// Flushes standard output. False, with errno set, when what was written to it did not all get
// out (also an earlier failed write).
bool flushStdout();

// Prints `text` (the --help text or the version line) on standard output. Returns kExitOk, or
// kExitFailed after "TOOL: cannot write standard output: REASON" when it could not be written.
int printAndExit(const char* tool, const std::string& text);

}  // namespace orvelle_tool
