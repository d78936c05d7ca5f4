#pragma once

// Finds which reference tracks a query's peaks come from, and where in them.
//
// For each speed hypothesis (the query running 0.97 to 1.03 times as fast as its reference, in
// steps of 0.5 %, the unchanged speed first) the query's pairs are looked up, and every posting
// found votes for its track at the offset between the reference frame and the query's anchor.
// A track's score is the largest number of votes that fall on one offset or the next (a query
// cut off the reference's frame grid splits its votes between two neighbours). Once the
// unchanged speed gives a score far above the threshold the other hypotheses are skipped.
//
// Rejection: random agreement puts votes on every (track, offset) cell of the index at some
// rate, which the query's own vote count tells. The threshold is the score that chance reaches
// on any of the index's cells (all tracks, all offsets, all hypotheses) with probability below
// kChance, taking the votes as Poisson; it rises, slowly, as the index grows, and never falls
// below kMinScore. Music is no Poisson source, though: melodies that share a scale and a beat
// share many pairs, so a track that is not in the index can score well above that on tracks
// that are. The best track must therefore also reach kRivalFactor times its rival, the best
// other track. A rival at the same time in its track (within kSameTime) is taken for the same
// recording indexed twice and is no rival. Offsets that put the recording's start more than
// kSameTime before its track's get no votes.
//
// Confirmation: a best track that passes both is named only when its peaks confirm it
// (Confirm.h), where the index keeps the track's peaks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Peaks.h"
#include "PostingSource.h"

namespace melody_match {

struct Candidate {
  uint32_t track = 0;
  double offsetSeconds = 0;  // where in the reference the query starts
  uint32_t score = 0;
  double speed = 1;  // the hypothesis that scored: query speed / reference speed
};

struct MatchResult {
  std::vector<Candidate> ranked;  // best first, at most the `top` asked for
  uint32_t secondScore = 0;       // the score of the best track after the first, 0 if none
  uint32_t rivalScore = 0;        // the best score of a track at another time than the first
  uint32_t threshold = 0;         // what the best track must reach: chance and its rival
  uint32_t chance = 0;            // what chance alone reaches on this index
  // Whether the best track's peaks confirm it (Confirm.h): false when they do not; true when
  // they do, when the index keeps no peaks for it, or when the best does not reach `threshold`.
  bool confirmed = true;
  bool matched() const { return !ranked.empty() && ranked.front().score >= threshold && confirmed; }
};

inline constexpr uint32_t kMinScore = 8;
inline constexpr double kChance = 1e-3;
inline constexpr double kRivalFactor = 2.0;
inline constexpr double kSameTime = 1.0;  // seconds

// The smallest score that chance reaches with probability at most kChance when `cells` cells
// receive Poisson votes of mean `mean` each; at least kMinScore.
uint32_t chanceThreshold(double mean, double cells);

// The speeds tried, unchanged first.
std::vector<double> speedHypotheses();

// Not thread-safe; the source is not owned and must outlive the matcher.
class Matcher final {
 public:
  explicit Matcher(PostingSource* source);

  // Scores the query's peaks against the index. `top` >= 1 tracks are ranked. Throws what the
  // source throws (IndexError); std::bad_alloc on allocation failure. `chanceThreshold` is
  // what a further ranked track must reach to be worth showing.
  MatchResult match(const std::vector<Peak>& query, size_t top);

 private:
  PostingSource* source_;
};

}  // namespace melody_match
