#pragma once

// A second look at the best track before it is named: do the query's peaks themselves, not only
// its pairs, lie on the track's peaks at the time found, clearly more than they lie on them at
// any other time of that track?
//
// Pairs make a match specific, but music that shares a scale, a beat and a timbre with a track
// (another piece of the same soundtrack) can align a dozen pairs with it by accident. A
// recording of the track itself puts most of its surviving peaks on the track's: the count of
// coinciding peaks at the found offset is compared with the same count at the track's other
// offsets, which shows what that track gives to this query by accident (its own repetitions
// included), and must exceed their 99th percentile by kConfirmMargin.
//
// A query peak coincides when the track has a peak in the same frame and within one band, after
// the query's time and frequency are mapped onto the track's by the speed found. Each of the
// query's four shifts is laid on its own (as the matcher counts them), and the found offset may
// be off by one frame (a query cut between two frames of the track's grid).

#include <cstdint>
#include <vector>

#include "Peaks.h"

namespace melody_match {

inline constexpr double kConfirmMargin = 2;
// Offsets at least this far from the found one (in frames, about 1 s) show the accidental count.
inline constexpr int64_t kConfirmApart = 16;

struct Confirmation {
  uint32_t coinciding = 0;  // query peaks on the track's at the found offset (best shift)
  double usual = 0;         // the 99th percentile of that count at the track's other offsets
  bool confirmed = false;   // coinciding >= usual + kConfirmMargin
};

// `query`: peaks as recordingPeaks gives them for a query (any shifts); `reference`: the track's
// peaks on its shift-0 grid; `offsetFrames`: the track frame where the query's start lies;
// `speed`: how many times as fast the query runs as the track. Offsets from 1 s before the
// track's start to its end are compared; for a long track an even sample of them. A query or
// track without peaks is not confirmed.
Confirmation confirmAt(const std::vector<Peak>& query, const std::vector<Peak>& reference,
                       int64_t offsetFrames, double speed);

}  // namespace melody_match
