#pragma once

// The texts melody-match prints: result lines and their JSON forms.

#include <cstdint>
#include <string>
#include <vector>

#include "TrackStore.h"

namespace melody_match_tool {

// "2027-01-03T08:53:21Z"
std::string utcTime(int64_t unixSeconds);

// One shown match.
struct MatchLine {
  std::string name;
  double at = 0;  // seconds into the track where the recording starts
  uint32_t score = 0;
  uint32_t second = 0;  // the best score of any other track
  double speed = 1;
};

// "NAME  at 73.2 s  score 41  (2nd best 6)\n"
std::string matchText(const MatchLine& m);
// {"matches":[{"name":..,"at":73.2,"score":41,"second":6,"speed":1.0},...],"threshold":T}
std::string matchJson(const std::vector<MatchLine>& matches, uint32_t threshold);

std::string listText(const std::vector<melody_match::TrackInfo>& tracks);
std::string listJson(const std::vector<melody_match::TrackInfo>& tracks);

struct Stats {
  uint64_t tracks = 0;
  double seconds = 0;
  uint64_t postings = 0;
  uint64_t diskBytes = 0;
};
std::string statsText(const Stats& s);
std::string statsJson(const Stats& s);

}  // namespace melody_match_tool
