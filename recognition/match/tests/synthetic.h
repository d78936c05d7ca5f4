#pragma once

// Synthetic peaks and an in-memory index for the matcher tests.

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "Matcher.h"
#include "PairHash.h"
#include "Peaks.h"
#include "PostingSource.h"

namespace melody_match::test {

// A reference of `frames` frames with about 0.7 peaks per frame (as music gives), on the
// shift-0 grid.
inline std::vector<Peak> randomReference(uint32_t seed, int32_t frames) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> band(0, kBands - 1);
  std::bernoulli_distribution some(0.7);
  std::vector<Peak> peaks;
  for (int32_t f = 0; f < frames; ++f) {
    if (some(rng)) peaks.push_back({f * kTicksPerFrame, band(rng)});
  }
  sortPeaks(peaks);
  return peaks;
}

// The query a recording of reference frames [from, from + frames) gives when it plays `speed`
// times as fast, cut `lag` ticks (0..3) off the reference's grid, with a `drop` share of the
// peaks lost and as many peaks of other sound added.
inline std::vector<Peak> cutQuery(const std::vector<Peak>& reference, int32_t from, int32_t frames,
                                  double speed, int32_t lag, double drop, uint32_t seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution lose(drop);
  std::uniform_int_distribution<int32_t> band(0, kBands - 1);
  std::vector<Peak> q;
  for (const Peak& p : reference) {
    const int32_t frame = p.tick / kTicksPerFrame;
    if (frame < from || frame >= from + frames || lose(rng)) continue;
    const int32_t tick =
        static_cast<int32_t>(std::lround((p.tick - from * kTicksPerFrame) / speed));
    const int32_t b = static_cast<int32_t>(std::lround((p.band + kFirstBin) * speed)) - kFirstBin;
    if (b < 0 || b >= kBands) continue;
    // Every shift of the query sees the peak; the one nearest the reference's grid exactly.
    for (int32_t shift = 0; shift < kTicksPerFrame; ++shift) {
      const int32_t t = (tick + lag - shift + kTicksPerFrame / 2) / kTicksPerFrame;
      q.push_back({t * kTicksPerFrame + shift, b});
    }
  }
  const size_t extra = static_cast<size_t>(q.size() * drop);
  std::uniform_int_distribution<int32_t> tick(
      0, static_cast<int32_t>(frames / speed) * kTicksPerFrame);
  for (size_t i = 0; i < extra; ++i) q.push_back({tick(rng), band(rng)});
  sortPeaks(q);
  return q;
}

// An index held in a map.
class MemorySource final : public PostingSource {
 public:
  // With `keepPeaks` false the track is matched on its postings alone (as one stored without
  // its peaks).
  void add(uint32_t track, const std::vector<Peak>& peaks, bool keepPeaks = true) {
    for (const Posting& p : referencePostings(peaks)) postings_[p.hash].push_back({track, p.frame});
    ++size_.tracks;
    size_.frames +=
        static_cast<uint64_t>(peaks.empty() ? 0 : peaks.back().tick / kTicksPerFrame + 1);
    size_.postings += referencePostings(peaks).size();
    if (keepPeaks) peaks_[track] = peaks;
  }
  void lookup(const std::vector<uint32_t>& hashes, PostingSink& sink) override {
    for (size_t i = 0; i < hashes.size(); ++i) {
      auto it = postings_.find(hashes[i]);
      if (it == postings_.end()) continue;
      for (const auto& [track, frame] : it->second) sink.posting(i, track, frame);
    }
  }
  IndexSize size() override { return size_; }
  void setPeaks(uint32_t track, const std::vector<Peak>& peaks) { peaks_[track] = peaks; }
  bool trackPeaks(uint32_t track, std::vector<Peak>& out) override {
    const auto it = peaks_.find(track);
    out = it == peaks_.end() ? std::vector<Peak>{} : it->second;
    return it != peaks_.end();
  }

 private:
  std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> postings_;
  std::map<uint32_t, std::vector<Peak>> peaks_;
  IndexSize size_;
};

}  // namespace melody_match::test
