/*
 * Builds the tools' messages, version line and JSON strings, and reports output that could not be
 * written. Errors go straight to the descriptor, past stdio's buffers, while results pass through
 * stdio. A successful writeAll may therefore only have filled a buffer, and flushStdout has to
 * follow before a result counts as delivered.
 */
#include "tool_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvelle_tool {

void printError(const char* tool, const std::string& message) {
  const std::string line = std::string(tool) + ": " + message + "\n";
  // One write, so that lines of several threads (the library's debug output) do not mix.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void printUsageError(const char* tool, const std::string& message) {
  // The line break is embedded in the message, so both lines leave in printError's single write.
  printError(tool, message + "\nTry '" + tool + " --help'.");
}

const char* projectVersion() {
  return ORVELLE_TOOL_VERSION;
}

std::string versionLine(const char* tool) {
  return std::string(tool) + " " + projectVersion() + "\n";
}

void enableDebugOutput() {
  ::setenv("ORVELLE_DEBUG_OUTPUT", "1", 1);
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because a negative char would pass the c < 0x20 test and UTF-8 bytes would be
  // escaped.
  for (const unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool writeAll(std::FILE* out, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

bool flushStdout() {
  if (std::fflush(stdout) != 0) return false;
  if (std::ferror(stdout)) {
    // The error flag may stem from an earlier write whose errno is gone; EIO keeps the reported
    // reason from reading as success.
    if (errno == 0) errno = EIO;
    return false;
  }
  return true;
}

int printAndExit(const char* tool, const std::string& text) {
  if (writeAll(stdout, text) && flushStdout()) return kExitOk;
  printError(tool, std::string("cannot write standard output: ") + std::strerror(errno));
  return kExitFailed;
}

}  // namespace orvelle_tool
