// Hashing and scoring on synthetic peaks: a query cut from a reference is found at the offset it
// was cut from, at the speed it was played; a query of other peaks is rejected.

#include "Matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Confirm.h"
#include "PairHash.h"
#include "synthetic.h"

namespace melody_match {
namespace {

using test::cutQuery;
using test::MemorySource;
using test::randomReference;

constexpr int32_t kTrackFrames = 3000;  // 192 s
// A frame is 512 samples at 8000 Hz, which gives 0.064 s.
constexpr double kFrameSeconds = 0.064;

class MatcherTest : public ::testing::Test {
 protected:
  // Track t is built from seed t and stored at references_[t - 1], so a test can cut a query from
  // the very peaks the index holds. GoogleTest builds a new fixture for each test, so a track
  // added in one test is not seen by another.
  void SetUp() override {
    for (uint32_t t = 1; t <= 20; ++t) {
      references_.push_back(randomReference(t, kTrackFrames));
      index_.add(t, references_.back());
    }
  }
  std::vector<std::vector<Peak>> references_;
  MemorySource index_;
};

TEST_F(MatcherTest, FindsTheTrackAndOffsetOfACutQuery) {
  const struct {
    uint32_t track;
    int32_t from;
    int32_t frames;  // 78 frames are 5 s
    // Also scales the bands: cutQuery multiplies the peak's bin by it as well as dividing its
    // time.
    double speed;
    // Ticks off the reference's frame grid, 0 to 3.
    int32_t lag;
    // Share of the peaks lost; cutQuery then adds the same share of random ones, so 0.5 halves the
    // true peaks and mixes in noise.
    double drop;
  } cases[] = {
      {3, 0, 156, 1.0, 0, 0.0},      {7, 1140, 156, 1.0, 2, 0.3},  {12, 2800, 78, 1.0, 1, 0.5},
      {5, 500, 156, 1.02, 0, 0.2},   {9, 700, 156, 0.98, 3, 0.2},  {14, 900, 78, 1.03, 1, 0.2},
      {20, 1500, 156, 0.97, 2, 0.3}, {1, 2000, 78, 1.012, 0, 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "track " << c.track << " from " << c.from << " speed "
                                    << c.speed << " drop " << c.drop);
    const auto query =
        cutQuery(references_[c.track - 1], c.from, c.frames, c.speed, c.lag, c.drop, c.track);
    Matcher matcher(&index_);
    const MatchResult r = matcher.match(query, 3);
    // Fatal on failure, because the checks below read ranked[0].
    ASSERT_TRUE(r.matched()) << "score " << (r.ranked.empty() ? 0 : r.ranked[0].score)
                             << " threshold " << r.threshold;
    EXPECT_EQ(r.ranked[0].track, c.track);
    // The offset is where the query starts in the reference: a cut at frame 1140 must be reported
    // at 72.96 s, give or take 0.096 s.
    EXPECT_NEAR(r.ranked[0].offsetSeconds, c.from * kFrameSeconds, 1.5 * kFrameSeconds);
    // The tolerance is tighter than the smallest speed change in the table (1.012), so reporting
    // 1.0 for that case would fail.
    EXPECT_NEAR(r.ranked[0].speed, c.speed, 0.005);
    EXPECT_GT(r.ranked[0].score, 3 * r.secondScore);
    EXPECT_LE(r.ranked.size(), 3u);
  }
}

TEST_F(MatcherTest, RejectsPeaksOfOtherMusic) {
  // These seeds lie outside 1 to 20, so no query comes from an indexed track.
  for (uint32_t seed : {101u, 202u, 303u}) {
    const auto other = randomReference(seed, kTrackFrames);
    for (int32_t from : {0, 1000, 2500}) {
      const auto query = cutQuery(other, from, 156, 1.0, 0, 0.0, seed);
      Matcher matcher(&index_);
      const MatchResult r = matcher.match(query, 1);
      EXPECT_FALSE(r.matched()) << "seed " << seed << " score " << r.ranked[0].score
                                << " threshold " << r.threshold;
    }
  }
}

TEST_F(MatcherTest, RejectsAShuffledQuery) {
  // The reference's own peaks with their times shuffled: the bands are right, the pairs not.
  auto query = cutQuery(references_[4], 600, 156, 1.0, 0, 0.0, 5);
  std::vector<int32_t> ticks;
  for (const Peak& p : query) ticks.push_back(p.tick);
  std::shuffle(ticks.begin(), ticks.end(), std::mt19937(7));
  // Only the times move between peaks: the set of ticks and the set of bands both stay as they
  // were, so the query keeps its density and differs only in which band sounds when.
  for (size_t i = 0; i < query.size(); ++i) query[i].tick = ticks[i];
  // The shuffle broke the time order that cutQuery's result has, so it is restored before
  // matching.
  sortPeaks(query);
  Matcher matcher(&index_);
  EXPECT_FALSE(matcher.match(query, 1).matched());
}

TEST_F(MatcherTest, ATrackIndexedTwiceIsNoRivalOfItself) {
  // Track 21 gets the same peaks as track 3, and so the same postings.
  index_.add(21, references_[2]);
  const auto query = cutQuery(references_[2], 400, 156, 1.0, 0, 0.2, 3);
  Matcher matcher(&index_);
  const MatchResult r = matcher.match(query, 2);
  ASSERT_TRUE(r.matched());
  ASSERT_EQ(r.ranked.size(), 2u);
  // Which of the two copies comes first is left open; only the tie is checked.
  EXPECT_EQ(r.ranked[0].score, r.ranked[1].score);
  EXPECT_EQ(r.secondScore, r.ranked[1].score);
  // secondScore counts the copy, while rivalScore must leave it out and stay low; otherwise a
  // duplicate recording would look like a competing answer.
  EXPECT_LT(r.rivalScore, r.ranked[0].score / 3);
}

TEST(Confirm, TheFoundTimeMustStandOutOfTheTracksOthers) {
  const auto reference = randomReference(1, kTrackFrames);
  const auto other = randomReference(2, kTrackFrames);
  const struct {
    const char* what;
    const std::vector<Peak>& from;  // where the query is cut
    int32_t at;                     // the frame it is cut at
    int64_t laidAt;                 // the frame it is laid on the reference at
    double speed;                   // how fast it plays
    // Where this differs from speed, the times drift apart: 156 frames played at 1.0 but laid on
    // at 1.03 are about 4.7 frames off by their end.
    double laidSpeed;               // the speed it is laid on at
    double drop;
    bool confirmed;
  } cases[] = {
      {"its own time", reference, 1200, 1200, 1.0, 1.0, 0.0, true},
      {"its own time, a frame off", reference, 1200, 1201, 1.0, 1.0, 0.0, true},
      {"its own time, most peaks lost", reference, 300, 300, 1.0, 1.0, 0.8, true},
      {"its own time, faster", reference, 2000, 2000, 1.02, 1.02, 0.2, true},
      {"its own time, slower", reference, 700, 700, 0.97, 0.97, 0.2, true},
      {"another time", reference, 1200, 1700, 1.0, 1.0, 0.0, false},
      {"its own time at the wrong speed", reference, 1200, 1200, 1.0, 1.03, 0.0, false},
      {"other music", other, 1200, 1200, 1.0, 1.0, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto query = cutQuery(c.from, c.at, 156, c.speed, 1, c.drop, 3);
    const Confirmation r = confirmAt(query, reference, c.laidAt, c.laidSpeed);
    EXPECT_EQ(r.confirmed, c.confirmed) << r.coinciding << " peaks against " << r.usual;
    // Holds for both outcomes: the verdict is exactly the count at the found time reaching the
    // usual count plus the margin.
    EXPECT_EQ(r.confirmed, r.coinciding >= r.usual + kConfirmMargin);
  }
  // With no peaks on either side there is nothing to coincide, so neither call may confirm.
  EXPECT_FALSE(confirmAt(cutQuery(reference, 0, 156, 1.0, 0, 0.0, 3), {}, 0, 1.0).confirmed);
  EXPECT_FALSE(confirmAt({}, reference, 0, 1.0).confirmed);
}

TEST(Confirm, AnUnconfirmedBestIsNoMatchAndATrackWithoutPeaksNeedsNone) {
  // The postings of one recording with the peaks of another: its pairs agree with the query,
  // its peaks do not.
  const auto reference = randomReference(1, kTrackFrames);
  const auto query = cutQuery(reference, 800, 156, 1.0, 0, 0.2, 3);
  for (const bool keepPeaks : {true, false}) {
    SCOPED_TRACE(keepPeaks ? "peaks of other music kept" : "no peaks kept");
    MemorySource index;
    // Stores the postings alone; trackPeaks then returns false for track 1 unless setPeaks is
    // called.
    index.add(1, reference, false);
    if (keepPeaks) index.setPeaks(1, randomReference(2, kTrackFrames));
    // Seeds 12 to 15 keep these tracks distinct from both recordings used for track 1.
    for (uint32_t t = 2; t <= 5; ++t) index.add(t, randomReference(t + 10, kTrackFrames));
    const MatchResult r = Matcher(&index).match(query, 1);
    ASSERT_FALSE(r.ranked.empty());
    EXPECT_EQ(r.ranked[0].track, 1u);
    // The score passes in both runs, so the confirmation alone decides whether there is a match.
    EXPECT_GE(r.ranked[0].score, r.threshold);
    EXPECT_EQ(r.confirmed, !keepPeaks);
    EXPECT_EQ(r.matched(), !keepPeaks);
  }
}

TEST(MatcherEdges, EmptyQueryOrIndexMatchesNothing) {
  MemorySource empty;
  Matcher onEmpty(&empty);
  EXPECT_FALSE(onEmpty.match(randomReference(1, 200), 1).matched());
  MemorySource one;
  one.add(1, randomReference(1, 200));
  Matcher matcher(&one);
  const MatchResult r = matcher.match({}, 1);
  EXPECT_FALSE(r.matched());
  EXPECT_TRUE(r.ranked.empty());
}

TEST(ChanceThreshold, RisesWithTheIndexAndTheVoteRate) {
  // With no votes expected, or very few cells, the threshold rests on its floor, kMinScore.
  EXPECT_EQ(chanceThreshold(0.0, 1e6), kMinScore);
  EXPECT_EQ(chanceThreshold(1e-6, 10), kMinScore);
  uint32_t last = 0;
  for (double cells : {1e4, 1e6, 1e8, 1e10}) {
    const uint32_t t = chanceThreshold(0.05, cells);
    // Not strictly greater, since neighbouring sizes may share a whole-number threshold or the
    // floor.
    EXPECT_GE(t, last);
    last = t;
  }
  EXPECT_GT(chanceThreshold(0.5, 1e10), chanceThreshold(0.5, 1e4));
  EXPECT_GT(chanceThreshold(2.0, 1e6), chanceThreshold(0.5, 1e6));
  // A Poisson of mean 2 reaches 13 or more with probability 2.1e-7, 14 or more with 2.9e-8: over
  // 1e4 cells a chance below 1e-3 (1e-7 a cell) begins at 14.
  EXPECT_EQ(chanceThreshold(2.0, 1e4), 14u);
}

TEST(PairHash, FieldsStayApartAndTheZoneIsKept) {
  EXPECT_NE(pairHash(1, 0, 1), pairHash(0, 0, 1));
  EXPECT_NE(pairHash(0, 1, 0), pairHash(0, 0, 1));
  // The largest value of each field must still fit in kHashBits; the frame gap stops at
  // kMaxFrameGap - 1 because its limit is exclusive.
  EXPECT_LT(pairHash(kBands - 1, kMaxBandGap, kMaxFrameGap - 1), 1u << kHashBits);
  // Same frame: upwards only; band gaps beyond kMaxBandGap and frame gaps from kMaxFrameGap on
  // make no pair; peaks off the frame grid are no anchors.
  const std::vector<Peak> peaks = {{0, 100},   {0, 120},   {4, 60},   {4, 141},
                                   {156, 100}, {160, 100}, {161, 100}};
  std::vector<Posting> got = referencePostings(peaks);
  // Ticks divide by 4 into frames, so tick 156 is frame 39. From band 100 at frame 0, band 141 is
  // 41 bands away and frame 40 is 40 frames away, so both are dropped, while a gap of 40 bands or
  // 39 frames is kept. The peak at tick 161 is in no pair.
  std::vector<Posting> want = {{pairHash(100, 20, 0), 0},   {pairHash(100, -40, 1), 0},
                               {pairHash(100, 0, 39), 0},   {pairHash(120, 21, 1), 0},
                               {pairHash(120, -20, 39), 0}, {pairHash(60, 40, 38), 1},
                               {pairHash(60, 40, 39), 1},   {pairHash(100, 0, 1), 39}};
  // Both lists are sorted so that the comparison does not depend on the order in which pairs are
  // produced.
  const auto order = [](const Posting& a, const Posting& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
  };
  std::sort(got.begin(), got.end(), order);
  std::sort(want.begin(), want.end(), order);
  EXPECT_EQ(got, want);
}

TEST(PairHash, UnchangedSpeedProbesAreTheReferenceHashes) {
  const auto reference = randomReference(9, 400);
  const auto postings = referencePostings(reference);
  const auto probes = queryProbes(reference, 1.0, 0.0);
  // Fatal on failure, because the loop indexes both lists by the same i; the hashes must agree in
  // order as well as in content.
  ASSERT_EQ(probes.size(), postings.size());
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].hash, postings[i].hash);
    EXPECT_FLOAT_EQ(probes[i].frame, float(postings[i].frame));
  }
}

}  // namespace
}  // namespace melody_match
