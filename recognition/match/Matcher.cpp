#include "Matcher.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "Confirm.h"
#include "PairHash.h"

namespace melody_match {
namespace {

constexpr double kSpeedStep = 0.005;
constexpr int kSpeedSteps = 6;  // each way
// A score this many times the threshold at the unchanged speed ends the search.
constexpr uint32_t kSureFactor = 3;
constexpr int kOffsetBits = 30;
constexpr int64_t kOffsetBias = int64_t{1} << (kOffsetBits - 1);
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;
constexpr int64_t kEarliestOffset =
    -static_cast<int64_t>(kSameTime * kSampleRate / (kTickSamples * kTicksPerFrame));

// Collects votes as (track << 32 | shift << 30 | offset + bias) for the probes behind each
// looked-up hash. The query's four shifts see mostly the same peaks, so their votes are counted
// apart: together they would count one chance agreement up to four times.
class VoteSink final : public PostingSink {
 public:
  VoteSink(const std::vector<Probe>& probes, const std::vector<uint32_t>& order,
           const std::vector<uint32_t>& firstOfHash, std::vector<uint64_t>& votes)
      : probes_(probes), order_(order), first_(firstOfHash), votes_(votes) {}

  void posting(size_t index, uint32_t track, uint32_t frame) override {
    for (uint32_t k = first_[index]; k < first_[index + 1]; ++k) {
      const Probe& probe = probes_[order_[k]];
      const int64_t offset = static_cast<int64_t>(std::floor(double(frame) - probe.frame + 0.5));
      // A recording cannot start much before its track does.
      if (offset < kEarliestOffset || offset >= kOffsetBias) continue;
      votes_.push_back(uint64_t{track} << 32 | uint64_t{probe.shift} << kOffsetBits |
                       static_cast<uint64_t>(offset + kOffsetBias));
    }
  }

 private:
  const std::vector<Probe>& probes_;
  const std::vector<uint32_t>& order_;
  const std::vector<uint32_t>& first_;
  std::vector<uint64_t>& votes_;
};

// Sorts `v` ascending with a least-significant-digit radix sort of 8-bit digits, skipping the
// digits that all keys share (the top bits of tracks and offsets mostly): the votes are millions
// of keys on a large index, where std::sort took most of a query's time.
void radixSort(std::vector<uint64_t>& v, std::vector<uint64_t>& scratch) {
  scratch.resize(v.size());
  for (int shift = 0; shift < 64; shift += 8) {
    size_t count[256] = {};
    for (uint64_t x : v) ++count[(x >> shift) & 0xff];
    if (count[(v.empty() ? 0 : v[0] >> shift) & 0xff] == v.size()) continue;
    size_t at = 0;
    for (size_t& c : count) {
      const size_t n = c;
      c = at;
      at += n;
    }
    for (uint64_t x : v) scratch[count[(x >> shift) & 0xff]++] = x;
    v.swap(scratch);
  }
}

struct TrackBest {
  uint32_t score = 0;
  int64_t offset = 0;
  double speed = 1;
};

}  // namespace

uint32_t chanceThreshold(double mean, double cells) {
  if (!(mean > 0) || !(cells > 0)) return kMinScore;
  // log P(X >= s) for Poisson(mean), from its terms s .. s + 400 (they fall fast past the mean).
  const auto logTail = [mean](uint32_t s) {
    double top = -INFINITY;
    std::vector<double> terms;
    for (uint32_t k = s; k < s + 400; ++k) {
      terms.push_back(-mean + k * std::log(mean) - std::lgamma(k + 1.0));
      top = std::max(top, terms.back());
    }
    double sum = 0;
    for (double t : terms) sum += std::exp(t - top);
    return top + std::log(sum);
  };
  const double limit = std::log(kChance) - std::log(cells);
  uint32_t s = std::max<uint32_t>(kMinScore, static_cast<uint32_t>(mean));
  while (logTail(s) > limit) ++s;
  return s;
}

std::vector<double> speedHypotheses() {
  std::vector<double> speeds{1.0};
  for (int i = 1; i <= kSpeedSteps; ++i) {
    speeds.push_back(1.0 + i * kSpeedStep);
    speeds.push_back(1.0 - i * kSpeedStep);
  }
  return speeds;
}

Matcher::Matcher(PostingSource* source) : source_(source) {}

MatchResult Matcher::match(const std::vector<Peak>& query, size_t top) {
  MatchResult result;
  const IndexSize size = source_->size();
  if (query.empty() || size.tracks == 0) {
    result.threshold = result.chance = kMinScore;
    return result;
  }
  const double queryFrames = double(query.back().tick - query.front().tick) / kTicksPerFrame + 1;
  const std::vector<double> speeds = speedHypotheses();
  // Cells of one hypothesis: every offset at which the query overlaps some track.
  const double cells = double(size.frames) + double(size.tracks) * queryFrames;

  std::vector<Peak> firstShift;
  for (const Peak& p : query) {
    if (p.tick % kTicksPerFrame == 0) firstShift.push_back(p);
  }
  std::unordered_map<uint32_t, TrackBest> best;
  std::vector<uint64_t> votes, scratch;
  std::vector<Probe> probes;
  std::vector<uint32_t> order, first, hashes;
  uint32_t threshold = kMinScore;
  for (size_t h = 0; h < speeds.size(); ++h) {
    const double speed = speeds[h];
    // At another speed the query's frame grid drifts across the reference's, so each of its
    // shifts meets the reference's grid as often as any other: one shift does.
    probes =
        queryProbes(speed == 1.0 ? query : firstShift, speed, speed == 1.0 ? 0.0 : kSpeedStep / 2);
    if (probes.empty()) continue;
    order.resize(probes.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return probes[a].hash < probes[b].hash; });
    hashes.clear();
    first.clear();
    for (uint32_t k = 0; k < order.size(); ++k) {
      const uint32_t hash = probes[order[k]].hash;
      if (hashes.empty() || hashes.back() != hash) {
        hashes.push_back(hash);
        first.push_back(k);
      }
    }
    first.push_back(static_cast<uint32_t>(order.size()));

    votes.clear();
    VoteSink sink(probes, order, first, votes);
    source_->lookup(hashes, sink);
    radixSort(votes, scratch);

    // Runs of equal (track, shift, offset); a cell's score adds the next offset's run. The runs
    // come track by track, so a track's best is kept here and stored once per track.
    uint32_t runTrack = 0, runScore = 0;
    int64_t runOffset = 0;
    const auto store = [&] {
      if (runScore == 0) return;
      TrackBest& b = best[runTrack];
      if (runScore > b.score) b = {runScore, runOffset, speed};
    };
    size_t i = 0;
    while (i < votes.size()) {
      size_t j = i + 1;
      while (j < votes.size() && votes[j] == votes[i]) ++j;
      const uint32_t count = static_cast<uint32_t>(j - i);
      uint32_t nextCount = 0;
      if (j < votes.size() && votes[j] == votes[i] + 1) {
        size_t k = j + 1;
        while (k < votes.size() && votes[k] == votes[j]) ++k;
        nextCount = static_cast<uint32_t>(k - j);
      }
      const uint32_t track = static_cast<uint32_t>(votes[i] >> 32);
      if (track != runTrack) {
        store();
        runTrack = track;
        runScore = 0;
      }
      if (count + nextCount > runScore) {
        const int64_t offset = int64_t(votes[i] & kOffsetMask) - kOffsetBias;
        runScore = count + nextCount;
        runOffset = nextCount > count ? offset + 1 : offset;
      }
      i = j;
    }
    store();
    const double shiftCells = cells * kTicksPerFrame;
    const double mean = 2.0 * double(votes.size()) / shiftCells;
    threshold = std::max(threshold, chanceThreshold(mean, shiftCells * double(speeds.size())));

    if (h == 0) {
      uint32_t top1 = 0;
      for (const auto& [track, b] : best) top1 = std::max(top1, b.score);
      if (top1 >= kSureFactor * threshold) break;
    }
  }

  std::vector<Candidate> all;
  all.reserve(best.size());
  for (const auto& [track, b] : best) {
    all.push_back(
        {track, double(b.offset) * kTickSamples * kTicksPerFrame / kSampleRate, b.score, b.speed});
  }
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.track < b.track;
  });
  if (all.size() > 1) result.secondScore = all[1].score;
  for (size_t i = 1; i < all.size(); ++i) {
    if (std::abs(all[i].offsetSeconds - all[0].offsetSeconds) > kSameTime) {
      result.rivalScore = all[i].score;
      break;
    }
  }
  result.chance = threshold;
  result.threshold =
      std::max(threshold, static_cast<uint32_t>(std::ceil(kRivalFactor * result.rivalScore)));
  if (!all.empty() && all[0].score >= result.threshold) {
    std::vector<Peak> reference;
    if (source_->trackPeaks(all[0].track, reference)) {
      const TrackBest& b = best[all[0].track];
      result.confirmed = confirmAt(query, reference, b.offset, b.speed).confirmed;
    }
  }
  if (all.size() > top) all.resize(top);
  result.ranked = std::move(all);
  return result;
}

}  // namespace melody_match
