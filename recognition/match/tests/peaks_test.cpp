// Whole-recording peaks: windows of the engine placed on one time line.

#include "Peaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>

#include "FP_Engine.h"

namespace melody_match {
namespace {

// Notes of random pitch and length with two overtones, and a little noise.
std::vector<int16_t> randomMelody(size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pitch(300.0, 1200.0);
  std::uniform_int_distribution<size_t> length(800, 4000);
  std::normal_distribution<double> noise(0.0, 200.0);
  std::vector<int16_t> pcm(samples);
  double hz = pitch(rng), phase = 0;
  size_t change = length(rng);
  for (size_t t = 0; t < samples; ++t) {
    if (t == change) {
      hz = pitch(rng);
      change += length(rng);
    }
    phase += 2 * std::numbers::pi * hz / kSampleRate;
    const double v = 6000 * std::sin(phase) + 2500 * std::sin(2 * phase) +
                     1200 * std::sin(3 * phase) + noise(rng);
    pcm[t] = static_cast<int16_t>(std::lround(v));
  }
  return pcm;
}

TEST(RecordingPeaks, WindowsShareOneTimeLine) {
  const auto pcm = randomMelody(8000 * 40, 1);
  FP_Engine engine(nullptr);
  const auto peaks = recordingPeaks(pcm.data(), pcm.size(), PeakUse::Reference, engine);
  ASSERT_FALSE(peaks.empty());
  EXPECT_TRUE(std::is_sorted(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.band < b.band;
  }));
  for (const Peak& p : peaks) ASSERT_EQ(p.tick % kTicksPerFrame, 0);
  // Peaks reach the end of the recording (the last window lies flush with it).
  EXPECT_GT(peaks.back().tick / kTicksPerFrame, 580);

  // The first 100 frames belong to the first window: they are its shift-0 landmarks.
  engine.reset();
  engine.feedPCM(pcm.data(), 2 * 8000 * 15);
  std::set<std::pair<int32_t, int32_t>> first, got;
  const LMArray window = engine.findLandmarks(4);
  for (const FP_Landmark& lm : window[0]) {
    if (lm.frame < 100) first.insert({lm.frame, lm.band});
  }
  for (const Peak& p : peaks) {
    if (p.tick / kTicksPerFrame < 100) got.insert({p.tick / kTicksPerFrame, p.band});
  }
  EXPECT_EQ(got, first);

  // The same audio cut 300 frames and 2 ticks later: most of its peaks, in the shift that lies
  // on the reference's grid again, are the reference's, moved by the cut.
  const size_t cut = 300 * 512 + 2 * kTickSamples;
  const auto query = recordingPeaks(pcm.data() + cut, pcm.size() - cut, PeakUse::Query, engine);
  std::set<std::pair<int32_t, int32_t>> reference;
  for (const Peak& p : peaks) reference.insert({p.tick, p.band});
  size_t aligned = 0, shared = 0;
  for (const Peak& p : query) {
    if (p.tick % kTicksPerFrame != 2) continue;
    ++aligned;
    shared += reference.count({p.tick + static_cast<int32_t>(cut / kTickSamples), p.band});
  }
  ASSERT_GT(aligned, 100u);
  EXPECT_GT(shared, aligned * 6 / 10) << shared << " of " << aligned;
  // A query has all four shifts.
  std::set<int32_t> shifts;
  for (const Peak& p : query) shifts.insert(p.tick % kTicksPerFrame);
  EXPECT_EQ(shifts.size(), 4u);
}

TEST(RecordingPeaks, ShortAudio) {
  const auto pcm = randomMelody(8000 * 5, 2);
  FP_Engine engine(nullptr);
  EXPECT_TRUE(recordingPeaks(pcm.data(), kMinSamples - 1, PeakUse::Query, engine).empty());
  EXPECT_TRUE(recordingPeaks(nullptr, 0, PeakUse::Query, engine).empty());
  // 5 s: windows of 3 s, the last flush with the end, so peaks reach past 3 s.
  const auto peaks = recordingPeaks(pcm.data(), pcm.size(), PeakUse::Query, engine);
  ASSERT_FALSE(peaks.empty());
  EXPECT_GT(peaks.back().tick * kTickSamples, 8000 * 4);
  const std::vector<int16_t> silence(8000 * 5, 0);
  EXPECT_TRUE(recordingPeaks(silence.data(), silence.size(), PeakUse::Query, engine).empty());
}

}  // namespace
}  // namespace melody_match
