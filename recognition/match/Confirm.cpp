#include "Confirm.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace melody_match {
namespace {

// Offsets before a track's start that a recording may take (as the matcher allows).
constexpr int64_t kBefore = 50;
// At most this many other offsets are counted; a longer track is sampled evenly.
constexpr int64_t kMaxOffsets = 8192;

constexpr int kWords = (kBands + 63) / 64;
using BandSet = std::array<uint64_t, kWords>;

bool has(const BandSet& s, int32_t band) {
  return (s[band >> 6] >> (band & 63)) & 1;
}
void put(BandSet& s, int32_t band) {
  if (band >= 0 && band < kBands) s[band >> 6] |= uint64_t{1} << (band & 63);
}

// numpy's default percentile: linear between the two nearest ranks.
double percentile(std::vector<uint32_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = p / 100.0 * double(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (at - double(lo)) * (double(v[hi]) - double(v[lo]));
}

}  // namespace

Confirmation confirmAt(const std::vector<Peak>& query, const std::vector<Peak>& reference,
                       int64_t offsetFrames, double speed) {
  Confirmation c;
  if (query.empty() || reference.empty() || !(speed > 0)) return c;

  // The track's peaks, each widened to its neighbouring bands.
  int64_t frames = 0;
  for (const Peak& p : reference) frames = std::max<int64_t>(frames, p.tick / kTicksPerFrame + 1);
  std::vector<BandSet> grid(static_cast<size_t>(frames), BandSet{});
  for (const Peak& p : reference) {
    BandSet& s = grid[static_cast<size_t>(p.tick / kTicksPerFrame)];
    put(s, p.band - 1);
    put(s, p.band);
    put(s, p.band + 1);
  }

  // The offsets counted: the found one and its neighbours, then the others, evenly sampled.
  std::vector<int64_t> offsets{offsetFrames - 1, offsetFrames, offsetFrames + 1};
  const int64_t span = frames + kBefore;
  const int64_t stride = std::max<int64_t>(1, (span + kMaxOffsets - 1) / kMaxOffsets);
  for (int64_t d = -kBefore; d < frames; d += stride) {
    if (std::llabs(d - offsetFrames) > kConfirmApart) offsets.push_back(d);
  }

  // counts[shift][i]: the query peaks of that shift on the track's when its start is at
  // offsets[i].
  std::array<std::vector<uint32_t>, kTicksPerFrame> counts;
  for (auto& v : counts) v.assign(offsets.size(), 0);
  for (const Peak& p : query) {
    const auto frame = static_cast<int64_t>(std::lround(p.tick / double(kTicksPerFrame) * speed));
    const auto band = static_cast<int32_t>(std::lround((p.band + kFirstBin) / speed - kFirstBin));
    if (band < 0 || band >= kBands) continue;
    std::vector<uint32_t>& v = counts[static_cast<size_t>(p.tick % kTicksPerFrame)];
    for (size_t i = 0; i < offsets.size(); ++i) {
      const int64_t f = offsets[i] + frame;
      if (f >= 0 && f < frames && has(grid[static_cast<size_t>(f)], band)) ++v[i];
    }
  }

  std::vector<uint32_t> others(offsets.size() - 3, 0);
  for (const auto& v : counts) {
    for (size_t i = 0; i < 3; ++i) c.coinciding = std::max(c.coinciding, v[i]);
    for (size_t i = 3; i < v.size(); ++i) others[i - 3] = std::max(others[i - 3], v[i]);
  }
  c.usual = percentile(std::move(others), 99);
  c.confirmed = c.coinciding >= c.usual + kConfirmMargin;
  return c;
}

}  // namespace melody_match
