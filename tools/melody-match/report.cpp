/*
 * Builds the output of melody-match as strings, in a plain form for people and a JSON form for
 * programs, and leaves the printing to the caller. The functions keep no state; they share one
 * number formatter, and the listings share one time format.
 */
#include "report.h"

#include <cstdio>
#include <ctime>

#include "tool_output.h"

namespace melody_match_tool {
namespace {

using orvelle_tool::jsonString;

// Rounds to `digits` decimals: 5400 seconds as hours with two digits gives "1.50". snprintf cuts
// off what does not fit the buffer.
std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace

// gmtime_r fills the caller's own tm, so calls from several threads do not share a result. A
// four-digit year takes 20 characters and the terminator; 0 gives 1970-01-01T00:00:00Z.
std::string utcTime(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string matchText(const MatchLine& m) {
  return m.name + "  at " + fixed(m.at, 1) + " s  score " + std::to_string(m.score) +
         "  (2nd best " + std::to_string(m.second) + ")\n";
}

// With no matches the array is empty but the threshold is still printed, so a reader finds the
// same two keys either way.
std::string matchJson(const std::vector<MatchLine>& matches, uint32_t threshold) {
  std::string out = "{\"matches\":[";
  for (size_t i = 0; i < matches.size(); ++i) {
    const MatchLine& m = matches[i];
    if (i > 0) out += ",";
    out += "{\"name\":" + jsonString(m.name) + ",\"at\":" + fixed(m.at, 1) +
           ",\"score\":" + std::to_string(m.score) + ",\"second\":" + std::to_string(m.second) +
           ",\"speed\":" + fixed(m.speed, 3) + "}";
  }
  return out + "],\"threshold\":" + std::to_string(threshold) + "}\n";
}

std::string listText(const std::vector<melody_match::TrackInfo>& tracks) {
  std::string out;
  for (const auto& t : tracks) {
    out += std::to_string(t.id) + "  " + t.name + "  " + fixed(t.seconds, 1) + " s  " +
           utcTime(t.added) + "  " + t.sha256 + "  " + t.source + "\n";
  }
  return out;
}

std::string listJson(const std::vector<melody_match::TrackInfo>& tracks) {
  std::string out = "{\"tracks\":[";
  for (size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    if (i > 0) out += ",";
    out += "{\"id\":" + std::to_string(t.id) + ",\"name\":" + jsonString(t.name) +
           ",\"source\":" + jsonString(t.source) + ",\"seconds\":" + fixed(t.seconds, 3) +
           ",\"sha256\":" + jsonString(t.sha256) + ",\"added\":" + jsonString(utcTime(t.added)) +
           ",\"postings\":" + std::to_string(t.postings) + "}";
  }
  return out + "]}\n";
}

std::string statsText(const Stats& s) {
  // An index without postings shows 0.0 instead of dividing by zero. Both counts become double
  // first, so 10 bytes over 4 postings give 2.5 and not 2.
  const double perPosting = s.postings ? double(s.diskBytes) / double(s.postings) : 0.0;
  return "tracks " + std::to_string(s.tracks) + "\nhours " + fixed(s.seconds / 3600, 2) +
         "\npostings " + std::to_string(s.postings) + "\nbytes " + std::to_string(s.diskBytes) +
         "\nbytes per posting " + fixed(perPosting, 1) + "\n";
}

std::string statsJson(const Stats& s) {
  return "{\"tracks\":" + std::to_string(s.tracks) + ",\"seconds\":" + fixed(s.seconds, 1) +
         ",\"postings\":" + std::to_string(s.postings) +
         ",\"bytes\":" + std::to_string(s.diskBytes) + "}\n";
}

}  // namespace melody_match_tool
