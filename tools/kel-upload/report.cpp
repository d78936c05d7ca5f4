#include "report.h"

#include <cstdio>

#include "orvelle/OrvelleKel.h"
#include "tool_output.h"

namespace kel_upload_tool {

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
         ",\"name\":" + orvelle_tool::jsonString(KelUploadStatusName(result.status)) +
         ",\"context\":" + orvelle_tool::jsonString(result.context) +
         ",\"bytes\":" + std::to_string(result.bytes) + ",\"seconds\":" + seconds + "}\n";
}

namespace {

// The step a failure text names ("part upload", ...), "" when none.
std::string stepOf(const std::string& text) {
  for (const char* step : {"load-balancing query", "offset query", "part upload"})
    if (text.find(std::string(step) + " failed") != std::string::npos) return step;
  return "";
}

// The host or URL after " on " in a failure text, "" when none.
std::string targetOf(const std::string& text) {
  const size_t on = text.find(" on ");
  if (on == std::string::npos) return "";
  const size_t end = text.find(" (", on + 4);
  return text.substr(on + 4, end == std::string::npos ? std::string::npos : end - on - 4);
}

// What the service said after the HTTP status: " (HTTP 403: missing token)".
std::string httpPart(const FailureInfo& failure) {
  std::string part = " (HTTP " + std::to_string(failure.httpStatus);
  // The engine ends a refusal's text with "(transport N): REASON".
  const size_t transport = failure.text.find("(transport ");
  const size_t colon =
      transport == std::string::npos ? transport : failure.text.find("): ", transport);
  if (colon != std::string::npos) part += ": " + failure.text.substr(colon + 3);
  return part + ")";
}

bool hasExtension(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < name.size();
}

}  // namespace

std::string failureMessage(const FailureFacts& facts) {
  const FailureInfo& failure = facts.failure;
  const std::string name = std::string(" (") + KelUploadStatusName(facts.status) + ")";
  const int32_t http = failure.httpStatus;
  if (http == 401 || http == 403)
    return "the service refused the upload token" + httpPart(failure) +
           "; check KEL_TOKEN or --token-file" + name;
  if (http >= 400 && http < 500) {
    const std::string step = stepOf(failure.text);
    return "the service refused the " + (step.empty() ? std::string("request") : step) +
           httpPart(failure) + name;
  }
  if (noLoadBalancingUrl(failure))
    return "no load-balancing URL configured: give --lbs URL or set ORVELLE_KEL_LBS_URLS" + name;
  switch (facts.status) {
    case 2:
      if (!hasExtension(facts.file))
        return "the upload library needs a file name with an extension (NAME.EXT), not '" +
               facts.file.substr(facts.file.rfind('/') + 1) + "'" + name;
      break;
    case 4:
      if (!facts.openError.empty())
        return "cannot open " + facts.file + ": " + facts.openError + name;
      return "the upload library could not open " + facts.file + name;
    case 9:
      return facts.file + " is empty; there is nothing to upload" + name;
    default:
      break;
  }
  if (failure.transport == -3 || (http == 0 && !targetOf(failure.text).empty() &&
                                  failure.text.find("status 0 ") != std::string::npos)) {
    const std::string step = stepOf(failure.text);
    // The transport's report ends with its reason: "HTTP GET http://h:1: Couldn't connect".
    const size_t reason = facts.transportReport.find(": ");
    const std::string why = reason == std::string::npos ? "connection refused, timed out or cut off"
                                                        : facts.transportReport.substr(reason + 2);
    return "no response from " + targetOf(failure.text) + " to the " +
           (step.empty() ? std::string("request") : step) + " (" + why + ")" + name;
  }
  return (failure.text.empty() ? std::string("the upload failed") : failure.text) + name;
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
