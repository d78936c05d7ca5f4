/*
 * Builds the texts that end a run: a result as a plain line or as JSON, and a command line that a
 * shell reads back as the same words. Each form has its own quoting, since the context may hold
 * arbitrary bytes and a word may hold spaces or quotes.
 */
#include "report.h"

#include <cstdio>

#include "orvelle/OrvelleKel.h"

namespace kel_upload_tool {
namespace {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // Bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up, do not
  // count as control characters and pass through unchanged.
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

}  // namespace

std::string formatResultLine(const RunResult& result) {
  // The context comes from the service: a control byte in it must not break the one line.
  std::string context;
  for (const unsigned char c : result.context) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      context += escaped;
    } else {
      context += static_cast<char>(c);
    }
  }
  return "status " + std::to_string(result.status) + " " + KelUploadStatusName(result.status) +
         " context " + context + "\n";
}

std::string formatResultJson(const RunResult& result) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", result.seconds);
  return "{\"status\":" + std::to_string(result.status) +
         ",\"name\":" + jsonString(KelUploadStatusName(result.status)) +
         ",\"context\":" + jsonString(result.context) +
         ",\"bytes\":" + std::to_string(result.bytes) + ",\"seconds\":" + seconds + "}\n";
}

std::string shellQuote(const std::string& text) {
  // An empty word must be quoted, or it would vanish from the command line.
  bool plain = !text.empty();
  for (const unsigned char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '/' || c == ':' || c == ',' ||
                      c == '=' || c == '@' || c == '+';
    if (!safe) plain = false;
  }
  if (plain) return text;
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shellCommand(const std::vector<std::string>& words) {
  std::string line;
  // An empty line marks the first word; this holds because shellQuote returns at least two quotes
  // for an empty word.
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + shellQuote(word);
  return line;
}

}  // namespace kel_upload_tool
