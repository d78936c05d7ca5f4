#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "LandMarkFinder.h"
#include "findPeak.h"

namespace {

using Peaks = std::vector<std::pair<int32_t, int32_t>>;  // (frame, band)

// A feature matrix of background -1 (below the clamp) with the given cells set.
struct Cell {
  int32_t frame;
  int32_t band;
  float value;
};

FP_Matrix features(int32_t frames, int32_t bands, const std::vector<Cell>& cells) {
  FP_Matrix m(boost::extents[frames][bands]);
  std::fill(m.data(), m.data() + m.num_elements(), -1.0f);
  for (const Cell& c : cells) m[c.frame][c.band] = c.value;
  return m;
}

Peaks positions(const std::vector<FP_Landmark>& list) {
  Peaks out;
  for (const FP_Landmark& l : list) out.emplace_back(l.frame, l.band);
  return out;
}

TEST(PeakFinder, TooFewFramesWarnsAndFindsNothing) {
  for (int32_t frames : {19, 20}) {
    const FP_Matrix m = features(frames, 10, {{15, 5, 2.0f}});
    PeakFinder finder(10);
    testing::internal::CaptureStdout();
    const auto found = finder.find(m);
    const std::string out = testing::internal::GetCapturedStdout();
    if (frames == 19) {
      EXPECT_EQ(out, "Warning! too few feature values!\n");
      EXPECT_TRUE(found.empty());
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(positions(found), (Peaks{{15, 5}}));
    }
  }
}

// Local maxima of one frame: which cells of frame 15 become landmarks.
TEST(PeakFinder, LocalMaximumRules) {
  const struct {
    const char* name;
    std::vector<Cell> cells;
    Peaks expected;
  } cases[] = {
      {"plateau takes its right end", {{15, 4, 1}, {15, 5, 3}, {15, 6, 3}, {15, 7, 2}}, {{15, 6}}},
      {"band 0 against its right neighbour", {{15, 0, 2}, {15, 1, 1}}, {{15, 0}}},
      // Both ends of this plateau count; band 1 sits just above band 0's spread.
      {"band 0 on a plateau", {{15, 0, 2}, {15, 1, 2}}, {{15, 0}, {15, 1}}},
      {"last band never", {{15, 8, 1}, {15, 9, 5}}, {}},
      {"values <= 0 never", {{15, 3, 0.0f}, {15, 4, -0.5f}}, {}},
  };
  for (const auto& c : cases) {
    PeakFinder finder(10);
    EXPECT_EQ(positions(finder.find(features(25, 10, c.cells))), c.expected) << c.name;
  }
}

TEST(PeakFinder, AtMostFivePerFrameInDescendingOrder) {
  // Band 102 is masked by band 100; once five have passed, 250, 300 and 350 are not examined.
  const std::vector<Cell> cells = {{15, 100, 10}, {15, 102, 9.9f}, {15, 10, 8},
                                   {15, 60, 7},   {15, 150, 6},    {15, 200, 5},
                                   {15, 250, 4},  {15, 300, 3},    {15, 350, 2}};
  PeakFinder finder(403);
  const auto found = finder.find(features(30, 403, cells));
  EXPECT_EQ(positions(found), (Peaks{{15, 100}, {15, 10}, {15, 60}, {15, 150}, {15, 200}}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].value, 10.0);
}

// Equal candidates are taken in ascending band order, so the five accepted ones are the lowest
// bands however the sort treats ties.
TEST(PeakFinder, EqualCandidatesInBandOrder) {
  std::vector<Cell> cells;
  for (int32_t band = 1; band < 400; band += 13) cells.push_back({15, band, 5.0f});
  PeakFinder finder(403);
  EXPECT_EQ(positions(finder.find(features(30, 403, cells))),
            (Peaks{{15, 1}, {15, 14}, {15, 27}, {15, 40}, {15, 53}}));
}

// The threshold of a band fades over timeSigma * 3 = 108 frames: a weak peak 107 frames after a
// strong one in the same band is masked in the forward pass, 108 frames after it is not; a
// strong peak masks a weak one up to 107 frames before it in the backward pass.
TEST(PeakFinder, MaskingFadesAfter108Frames) {
  const struct {
    float first, second;
    int32_t gap;
    Peaks expected;
  } cases[] = {
      {10.0f, 0.001f, 107, {{12, 100}}},
      {10.0f, 0.001f, 108, {{12, 100}, {120, 100}}},
      {0.1f, 10.0f, 107, {{119, 100}}},
      {0.1f, 10.0f, 108, {{12, 100}, {120, 100}}},
  };
  for (const auto& c : cases) {
    PeakFinder finder(403);
    const auto m = features(130, 403, {{12, 100, c.first}, {12 + c.gap, 100, c.second}});
    EXPECT_EQ(positions(finder.find(m)), c.expected)
        << c.first << " then " << c.second << " after " << c.gap;
  }
}

// A steady peak already in the first ten frames sets the initial threshold: frame 0 equals it
// and is not taken; the landmark of the last frame meets its own threshold in the backward
// pass and is dropped.
TEST(PeakFinder, SteadyPeakSkipsFirstAndLastFrame) {
  std::vector<Cell> cells;
  for (int32_t f = 0; f < 25; ++f) cells.push_back({f, 50, 4.0f});
  PeakFinder finder(403);
  const auto found = finder.find(features(25, 403, cells));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().frame, 1);
  EXPECT_EQ(found.back().frame, 23);
  for (const auto& l : found) EXPECT_EQ(l.band, 50);
}

FP_Matrix spectrum(int32_t frames, uint32_t seed) {
  FP_Matrix a(boost::extents[frames][513]);
  for (size_t i = 0; i < a.num_elements(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    a.data()[i] = static_cast<float>(seed >> 8) / 16777216.0f * 50.0f;
  }
  return a;
}

TEST(LandMarkFinder, SilenceGivesNothingAndNoWarning) {
  FP_Matrix a(boost::extents[45][513]);
  std::fill(a.data(), a.data() + a.num_elements(), 0.0f);
  LandMarkFinder finder;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(finder.find(a).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(a.num_elements(), 0u);  // consumed
}

TEST(LandMarkFinder, OneNonzeroBinLogAndMean) {
  FP_Matrix a(boost::extents[20][513]);
  std::fill(a.data(), a.data() + a.num_elements(), 0.0f);
  a[3][140] = 1.0f;
  LandMarkFinder finder;
  ASSERT_TRUE(finder.prepare(a));
  const FP_Matrix& b = finder.feature();
  ASSERT_EQ(b.shape()[0], 20u);
  ASSERT_EQ(b.shape()[1], 403u);
  // After the log the peak is 0 and every other element ln(1e-6); the mean is then removed.
  const float low = static_cast<float>(std::log(static_cast<double>(static_cast<float>(1e-6))));
  EXPECT_NEAR(low, -13.8155, 1e-4);
  const double mean = (0.0 + (20.0 * 403 - 1) * low) / 20 / 403;
  EXPECT_EQ(b[3][100], static_cast<float>(0.0 - mean));
  EXPECT_EQ(b[0][0], static_cast<float>(low - mean));
  double sum = 0;
  for (size_t i = 0; i < b.num_elements(); ++i) sum += b.data()[i];
  EXPECT_NEAR(sum / b.num_elements(), 0.0, 1e-5);
}

TEST(LandMarkFinder, BinsOutsideTheBandRangeDoNotMatter) {
  FP_Matrix a = spectrum(60, 99);
  FP_Matrix changed = a;
  for (int32_t f = 0; f < 60; ++f) {
    for (int32_t bin = 0; bin < 40; ++bin) changed[f][bin] = 1e6f * (bin + 1);
    for (int32_t bin = 443; bin < 513; ++bin) changed[f][bin] = 0.0f;
  }
  LandMarkFinder finder;
  const auto expected = finder.find(a);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(positions(finder.find(changed)), positions(expected));
  for (const auto& l : expected) {
    EXPECT_GE(l.band, 0);
    EXPECT_LE(l.band, 402);
  }
}

// The loudest element may sit anywhere, including the last few that a vector scan leaves to a
// scalar tail: it sets the floor 120 dB below it, under which everything else here lies.
TEST(LandMarkFinder, LoudestElementAnywhereSetsTheFloor) {
  const struct {
    int32_t frame, bin;
  } cases[] = {{0, 40}, {0, 47}, {11, 200}, {19, 439}, {19, 442}};
  for (const auto& c : cases) {
    FP_Matrix a(boost::extents[20][513]);
    std::fill(a.data(), a.data() + a.num_elements(), 1e-8f);
    a[c.frame][c.bin] = 7.0f;
    a[5][10] = 1e9f;  // outside the bands: never the reference
    LandMarkFinder finder;
    ASSERT_TRUE(finder.prepare(a)) << c.frame << "," << c.bin;
    const FP_Matrix& b = finder.feature();
    const int32_t other = (c.frame + 1) % 20;
    EXPECT_NEAR(b[c.frame][c.bin - 40] - b[other][c.bin - 40], std::log(1e6), 1e-4)
        << c.frame << "," << c.bin;
  }
}

// The engine's path (spectrum already cut to the bands, worked on in place) finds exactly what
// find() finds on the full spectrum.
TEST(LandMarkFinder, CroppedRowsGiveTheSameLandmarks) {
  for (const int32_t frames : {20, 45, 233}) {
    FP_Matrix a = spectrum(frames, 1234u + frames);
    std::vector<float> rows(static_cast<size_t>(frames) * 403);
    for (int32_t f = 0; f < frames; ++f)
      std::copy(&a[f][40], &a[f][40] + 403, rows.begin() + f * 403);
    LandMarkFinder finder;
    const auto expected = finder.find(a);
    const auto found = finder.findCropped(rows.data(), frames, 403);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(found.size(), expected.size()) << frames;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].frame, expected[i].frame);
      EXPECT_EQ(found[i].band, expected[i].band);
      EXPECT_EQ(found[i].value, expected[i].value);
    }
  }
  std::vector<float> silent(45 * 403, 0.0f);
  EXPECT_TRUE(LandMarkFinder().findCropped(silent.data(), 45, 403).empty());
}

}  // namespace
