/*
 * Turns sorted peaks into integer keys under which a query and its reference can meet. Both sides
 * walk pairs through forEachPair, filter them with inZone and pack them with pairHash, so a change
 * to the zone or the bit layout makes stored postings disagree with new probes. The reference side
 * writes at most one key per pair; the query side first undoes the assumed speed change and may
 * write several.
 */
#include "PairHash.h"

#include <algorithm>
#include <cmath>

namespace melody_match {
namespace {

constexpr int kGapBits = 6;   // frame gap
constexpr int kStepBits = 7;  // band gap + kMaxBandGap
// A field wider than its bits would spill into its neighbour: gaps 0..39 take 6 bits, shifted
// steps 0..80 take 7, and 403 bands fit the 9 left of 22.
static_assert(kMaxFrameGap <= (1 << kGapBits));
static_assert(2 * kMaxBandGap + 1 <= (1 << kStepBits));
static_assert(kBands <= (1 << (kHashBits - kGapBits - kStepBits)));

bool inZone(int32_t bandGap, int32_t frameGap) {
  if (frameGap < 0 || frameGap >= kMaxFrameGap) return false;
  if (bandGap < -kMaxBandGap || bandGap > kMaxBandGap) return false;
  return frameGap > 0 || bandGap > 0;
}

// Calls pair(anchor, target) for every pair of the zone among peaks of the same shift.
template <typename F>
void forEachPair(const std::vector<Peak>& peaks, F&& pair) {
  const size_t n = peaks.size();
  for (size_t i = 0; i < n; ++i) {
    const Peak& a = peaks[i];
    for (size_t j = i + 1; j < n; ++j) {
      const Peak& b = peaks[j];
      const int32_t ticks = b.tick - a.tick;
      // Needs peaks in ascending tick order: once one is 160 ticks away, all later ones are too.
      if (ticks >= kMaxFrameGap * kTicksPerFrame) break;
      if (ticks % kTicksPerFrame != 0) continue;
      pair(a, b, ticks / kTicksPerFrame);
    }
  }
}

}  // namespace

// Band 100, bandGap -3 and frameGap 5 give 100 << 13 | 37 << 6 | 5 = 821573. Arguments are not
// checked here, so callers run inZone first.
uint32_t pairHash(int32_t band, int32_t bandGap, int32_t frameGap) {
  return static_cast<uint32_t>(band) << (kGapBits + kStepBits) |
         static_cast<uint32_t>(bandGap + kMaxBandGap) << kGapBits | static_cast<uint32_t>(frameGap);
}

std::vector<Posting> referencePostings(const std::vector<Peak>& peaks) {
  std::vector<Posting> out;
  forEachPair(peaks, [&](const Peak& a, const Peak& b, int32_t gap) {
    // The target shares the anchor's shift, so testing the anchor is enough. Tick -4 passes the
    // modulo test and would wrap when cast to unsigned.
    if (a.tick % kTicksPerFrame != 0 || a.tick < 0) return;
    const int32_t step = b.band - a.band;
    if (!inZone(step, gap)) return;
    out.push_back({pairHash(a.band, step, gap), static_cast<uint32_t>(a.tick / kTicksPerFrame)});
  });
  return out;
}

std::vector<Probe> queryProbes(const std::vector<Peak>& peaks, double scale, double tolerance) {
  std::vector<Probe> out;
  const double toFrames = scale / kTicksPerFrame;
  forEachPair(peaks, [&](const Peak& a, const Peak& b, int32_t gap) {
    const float frame = static_cast<float>(a.tick * toFrames);
    const auto shift = static_cast<uint32_t>(a.tick % kTicksPerFrame);
    if (scale == 1.0 && tolerance == 0.0) {
      const int32_t step = b.band - a.band;
      if (inZone(step, gap)) out.push_back({pairHash(a.band, step, gap), frame, shift});
      return;
    }
    // Times grow by the scale and frequencies shrink by it. Rounding can leave the zone: gap 39 at
    // scale 1.02 becomes 40 and is dropped below.
    const int32_t refGap = static_cast<int32_t>(std::lround(gap * scale));
    const int32_t refStep = static_cast<int32_t>(std::lround((b.band - a.band) / scale));
    if (!inZone(refStep, refGap)) return;
    // The anchor's bin on the reference's scale, and how far the hypothesis may be off there
    // (plus the half band that the peak's own rounding to a bin adds).
    const double bin = (a.band + kFirstBin) / scale;
    const double spread = bin * tolerance + 0.5;
    // Rounding inward keeps only whole bins inside the spread. Band 360 at scale 1.02 and
    // tolerance 0.005 gives bin 392.16 with spread 2.46, so bands 350 to 354 are probed.
    const int32_t lo = static_cast<int32_t>(std::ceil(bin - spread)) - kFirstBin;
    const int32_t hi = static_cast<int32_t>(std::floor(bin + spread)) - kFirstBin;
    for (int32_t band = std::max(lo, 0); band <= std::min(hi, kBands - 1); ++band) {
      out.push_back({pairHash(band, refStep, refGap), frame, shift});
    }
  });
  return out;
}

}  // namespace melody_match
