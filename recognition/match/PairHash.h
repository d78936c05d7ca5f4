#pragma once

// Hashes of peak pairs. An anchor peak is paired with every later peak of the same shift up to
// kMaxFrameGap - 1 frames after it and at most kMaxBandGap bands away (in its own frame, only the
// higher bands); the hash holds the anchor's band, the band step and the frame step, 22 bits.
//
// A reference is hashed as it is. A query may have been played a little faster or slower than
// its reference (speed and pitch scaled together by s, as a resampled or sped-up record is): its
// frequencies are s times the reference's and its times 1/s. For a scale hypothesis the query's
// peaks are mapped back onto the reference's scale first; the anchor band, which moves most
// (up to 4.4 bands per 1 %), is then probed in every band the hypothesis leaves possible, the
// steps (small numbers, which move little) at their nearest value.

#include <cstdint>
#include <vector>

#include "Peaks.h"

namespace melody_match {

inline constexpr int32_t kMaxFrameGap = 40;
inline constexpr int32_t kMaxBandGap = 40;
inline constexpr int kHashBits = 22;

// The hash of a pair: anchor band 0..402, bandGap -kMaxBandGap..kMaxBandGap, frameGap
// 0..kMaxFrameGap - 1.
uint32_t pairHash(int32_t band, int32_t bandGap, int32_t frameGap);

// One hash of a reference at its anchor's frame (shift-0 grid).
struct Posting {
  uint32_t hash;
  uint32_t frame;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// The postings of a reference's peaks (PeakUse::Reference: ticks on the frame grid), in anchor
// order. Peaks off the frame grid are left out.
std::vector<Posting> referencePostings(const std::vector<Peak>& peaks);

// One hash to look up for a query pair under a scale hypothesis, and the anchor's time on the
// reference's time line counted from the query's start, in frames.
struct Probe {
  uint32_t hash;
  float frame;
  uint32_t shift;  // the anchor's shift: ticks mod kTicksPerFrame
};

// The probes of a query's peaks (sorted as recordingPeaks gives them) under the hypothesis that
// the query runs `scale` times as fast as its reference. `tolerance` is the relative error the
// hypothesis may have (half the step between neighbouring hypotheses); with scale 1 and
// tolerance 0 every pair gives exactly the hash its reference holds.
std::vector<Probe> queryProbes(const std::vector<Peak>& peaks, double scale, double tolerance);

}  // namespace melody_match
