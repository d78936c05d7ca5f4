// Each kernel set's per-band loops of the peak search against the plain loops they stand for,
// bit for bit, for band counts that leave every length of tail.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "FP_Kernels.h"

namespace {

std::vector<const FP_Kernels*> kernelSets() {
  // The narrow set is always tested. Where wide() is null the tests still pass, and the printed
  // line tells that only one set ran.
  std::vector<const FP_Kernels*> sets = {&FP_Kernels::narrow()};
  if (FP_Kernels::wide() != nullptr) {
    sets.push_back(FP_Kernels::wide());
  } else {
    std::printf("the wide kernels do not run on this processor\n");
  }
  return sets;
}

// One entry per band in each vector. The tests copy the whole struct so that the kernel and the
// plain loop start from the same state.
struct Bands {
  std::vector<double> raisedFrame, raisedValue, threshold, spread;
};

// Levels from 0 to 30 (some equal to the spread values they meet, so that ties occur), frames
// within 200 of frame 150.
Bands randomBands(int32_t n, uint32_t seed) {
  Bands b;
  for (int32_t k = 0; k < n; ++k) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bands on every host and a
    // failure can be repeated.
    seed = seed * 1664525u + 1013904223u;
    // Frames 50 to 249. Seen from the tested frames 0, 150 and 300 the distance is at most 250,
    // which stays inside the 400 entries of the fade table.
    b.raisedFrame.push_back(static_cast<double>(50 + (seed >> 8) % 200));
    b.raisedValue.push_back(static_cast<double>((seed >> 4) % 3000) / 100.0);
    // Every fifth threshold is zero, so that a raise by 0.0 meets exact ties.
    b.threshold.push_back(k % 5 == 0 ? 0.0 : static_cast<double>((seed >> 12) % 2000) / 100.0);
    b.spread.push_back(std::exp(-0.5 * (k / 20.0) * (k / 20.0)));
  }
  return b;
}

void expectSame(const std::vector<double>& got, const std::vector<double>& want, const char* what,
                const FP_Kernels* k, int32_t n) {
  // Checked first because the loop indexes both vectors by the size of one. A failed ASSERT leaves
  // only this helper, and the calling test goes on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i]))
        << k->name << " " << what << " band " << i << " of " << n;
}

TEST(Kernels, BandsDecayEqualsThePlainLoop) {
  std::vector<double> fade(400, 0.0);
  // Three sigmas of 36 frames, then zeros, the same layout as the fade table in PeakFinder.
  for (int32_t d = 0; d < 108; ++d) fade[d] = std::exp(-0.5 * (d / 36.0) * (d / 36.0));
  for (const FP_Kernels* k : kernelSets()) {
    // In groups of 4, the counts 403 to 400 leave tails of 3, 2, 1 and 0; 7 and 1 cover inputs
    // with one group or none.
    for (const int32_t n : {403, 402, 401, 400, 399, 7, 1}) {
      const Bands b = randomBands(n, static_cast<uint32_t>(n));
      // Frame 0 lies before every raise and frame 300 after all of them, so the distance must be
      // taken without its sign, as the backward pass of the peak search needs.
      for (const int32_t frame : {150, 0, 300}) {
        // No expected level is negative, so a band the kernel skips keeps -1 and fails.
        std::vector<double> want(n), got(n, -1.0);
        for (int32_t i = 0; i < n; ++i)
          want[i] =
              b.raisedValue[i] *
              fade[static_cast<size_t>(std::abs(frame - static_cast<int32_t>(b.raisedFrame[i])))];
        k->bandsDecay(b.raisedFrame.data(), b.raisedValue.data(), fade.data(), got.data(), n,
                      frame);
        expectSame(got, want, "threshold", k, n);
      }
    }
  }
}

TEST(Kernels, BandsRaiseEqualsThePlainLoop) {
  for (const FP_Kernels* k : kernelSets()) {
    for (const int32_t n : {403, 402, 401, 400, 399, 7, 1}) {
      // 0.0 ties with the zero thresholds, and 30.0 beats every threshold near band 0. With 1e-300
      // the products become subnormal from about band 119 and zero past about band 208, so a
      // kernel that flushes subnormals would differ.
      for (const double value : {12.5, 0.0, 30.0, 1e-300}) {
        Bands want = randomBands(n, static_cast<uint32_t>(3 * n + 1));
        Bands got = want;
        for (int32_t i = 0; i < n; ++i) {
          const double v = value * want.spread[i];
          // Equality counts as a raise. For value 12.5, band 20 receives about 7.58: a threshold
          // of 7 is replaced, one of 8 stays along with its frame and level.
          if (v >= want.threshold[i]) {
            want.threshold[i] = v;
            want.raisedFrame[i] = 77;
            want.raisedValue[i] = v;
          }
        }
        k->bandsRaise(got.spread.data(), got.threshold.data(), got.raisedFrame.data(),
                      got.raisedValue.data(), n, 77, value);
        // All three arrays are compared, since a raise must change a band's threshold, frame and
        // level together or not at all.
        expectSame(got.threshold, want.threshold, "threshold", k, n);
        expectSame(got.raisedFrame, want.raisedFrame, "raised frame", k, n);
        expectSame(got.raisedValue, want.raisedValue, "raised value", k, n);
      }
    }
  }
}

uint32_t bits(float x) {
  return std::bit_cast<uint32_t>(x);
}

// Floats with ties, both zeros, NaNs, negatives and a wide range of exponents.
std::vector<float> awkwardFloats(size_t n, uint32_t seed) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The top four bits choose the kind: one value in 16 each for NaN, -0, +0 and a repeat of the
    // previous element, the rest ordinary numbers with either sign.
    const uint32_t pick = seed >> 28;
    x[i] = pick == 0   ? std::nanf("")
           : pick == 1 ? -0.0f
           : pick == 2 ? 0.0f
           : pick == 3 ? (i > 0 ? x[i - 1] : 1.0f)
                       : std::ldexp(static_cast<float>(seed >> 8) / 16777216.0f - 0.5f,
                                    static_cast<int>(seed % 40) - 20);
  }
  return x;
}

// The element-wise loops: every set, lengths that leave every tail, against the plain loops.
TEST(Kernels, LoopsEqualThePlainLoops) {
  for (const FP_Kernels* k : kernelSets()) {
    for (const size_t n : {size_t{403}, size_t{400}, size_t{17}, size_t{16}, size_t{15}, size_t{9},
                           size_t{8}, size_t{7}, size_t{1}}) {
      const std::vector<float> a = awkwardFloats(n, static_cast<uint32_t>(n));
      const std::vector<float> b = awkwardFloats(n, static_cast<uint32_t>(n + 99));

      // One element longer than the kernel is told, so a store of a whole group past the end would
      // overwrite the -5.
      std::vector<float> product(n + 1, -5.0f);
      k->multiply(a.data(), b.data(), product.data(), n);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(bits(product[i]), bits(a[i] * b[i])) << k->name << " multiply " << i;
      EXPECT_EQ(product[n], -5.0f);

      std::vector<float> shifted = a;
      k->subtractMean(shifted.data(), n, 0.3125);
      // The subtraction is done in double and rounded to float once; subtracting in float could
      // round differently.
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(bits(shifted[i]), bits(static_cast<float>(a[i] - 0.3125)))
            << k->name << " subtract " << i;

      std::vector<double> clamped(n + 1, -5.0);
      k->clampAtZero(a.data(), clamped.data(), static_cast<int32_t>(n));
      // Negatives, -0 and NaN all fail a[i] > 0 and must come out as +0, which the bit comparison
      // tells apart from -0.
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<uint64_t>(clamped[i]),
                  std::bit_cast<uint64_t>(a[i] > 0 ? static_cast<double>(a[i]) : 0.0))
            << k->name << " clamp " << i;
      EXPECT_EQ(clamped[n], -5.0);

      // The largest as the scan finds it, NaN first or not (a leading NaN stays).
      for (const bool nanFirst : {false, true}) {
        std::vector<float> data = a;
        if (nanFirst) data[0] = std::nanf("");
        float want = data[0];
        // Any comparison with NaN is false, so a later NaN is passed over while a leading one is
        // never replaced.
        for (const float x : data) want = x > want ? x : want;
        const float got = k->largest(data.data(), n);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << k->name << " largest of " << n;
        } else {
          EXPECT_EQ(got, want) << k->name << " largest of " << n;  // a zero's sign may differ
        }
      }
    }

    // Every 16-bit sample, starting at every offset within a group.
    std::vector<unsigned char> pcm;
    // Low byte first, in two's complement: -32768 is stored as 00 80 and -1 as ff ff.
    for (int32_t v = -32768; v <= 32767; ++v) {
      pcm.push_back(static_cast<unsigned char>(v & 0xff));
      pcm.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
    }
    for (const size_t skip : {0, 1, 3, 5}) {
      const size_t n = pcm.size() / 2 - skip;
      std::vector<float> out(n);
      // Two bytes per skipped sample, so output 0 belongs to the value skip - 32768. The shortened
      // count also changes the tail.
      k->pcmToFloat(pcm.data() + 2 * skip, out.data(), n);
      for (size_t i = 0; i < n; ++i) {
        const int32_t v = static_cast<int32_t>(skip + i) - 32768;
        // The factor is 1/32768, a power of two, so the expected values are exact: -32768 gives
        // -1.0 and 16384 gives 0.5.
        ASSERT_EQ(bits(out[i]), bits(static_cast<float>(v) * 0.000030517578125f))
            << k->name << " sample " << v;
      }
    }
  }
}

// Local peaks above threshold (plateaus count at their right end, ties with the threshold do
// not count) and the spreading of one peak, against the plain loops.
TEST(Kernels, PeakLoopsEqualThePlainLoops) {
  for (const FP_Kernels* k : kernelSets()) {
    // Two bands have no inner band, so the expected list is empty there.
    for (const int32_t n : {403, 402, 401, 400, 11, 3, 2}) {
      std::vector<double> v(n), threshold(n), spread(n);
      uint32_t seed = static_cast<uint32_t>(n);
      for (int32_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = static_cast<double>((seed >> 8) % 7);  // small values: many plateaus and ties
        // About a third of the thresholds equal the value itself, and such bands must not be
        // reported.
        threshold[i] = (seed >> 4) % 3 == 0 ? v[i] : static_cast<double>((seed >> 12) % 4);
        spread[i] = std::exp(-0.5 * (i / 20.0) * (i / 20.0));
      }
      std::vector<int32_t> want, got(n, -1);
      // The end bands are left out because PeakFinder handles band 0 itself and never counts the
      // last. For values 2, 5, 5, 1 over zero thresholds, only band 2 is a peak: band 1 is not
      // above its right neighbour.
      for (int32_t i = 1; i < n - 1; ++i)
        if (v[i] >= v[i - 1] && v[i] > v[i + 1] && v[i] > threshold[i]) want.push_back(i);
      const int32_t count = k->localPeaks(v.data(), threshold.data(), n, got.data());
      // Cut to the reported count before comparing; a negative count becomes 0 instead of a huge
      // size.
      got.resize(static_cast<size_t>(std::max(count, 0)));
      EXPECT_EQ(got, want) << k->name << " " << n << " bands";

      std::vector<double> raised = threshold, plain = threshold;
      k->spreadPeak(spread.data(), 3.0, raised.data(), n);
      for (int32_t i = 0; i < n; ++i) {
        const double x = 3.0 * spread[i];
        // Keeps the larger of the two levels. At band 0 the spread value is 3, which replaces
        // thresholds 0 to 2 and leaves higher ones alone.
        if (x > plain[i]) plain[i] = x;
      }
      expectSame(raised, plain, "spread", k, n);
    }
  }
}

}  // namespace
