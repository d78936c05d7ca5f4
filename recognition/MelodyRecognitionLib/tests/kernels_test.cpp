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
  std::vector<const FP_Kernels*> sets = {&FP_Kernels::narrow()};
  if (FP_Kernels::wide() != nullptr) {
    sets.push_back(FP_Kernels::wide());
  } else {
    std::printf("the wide kernels do not run on this processor\n");
  }
  return sets;
}

struct Bands {
  std::vector<double> raisedFrame, raisedValue, threshold, spread;
};

// Levels from 0 to 30 (some equal to the spread values they meet, so that ties occur), frames
// within 200 of frame 150.
Bands randomBands(int32_t n, uint32_t seed) {
  Bands b;
  for (int32_t k = 0; k < n; ++k) {
    seed = seed * 1664525u + 1013904223u;
    b.raisedFrame.push_back(static_cast<double>(50 + (seed >> 8) % 200));
    b.raisedValue.push_back(static_cast<double>((seed >> 4) % 3000) / 100.0);
    b.threshold.push_back(k % 5 == 0 ? 0.0 : static_cast<double>((seed >> 12) % 2000) / 100.0);
    b.spread.push_back(std::exp(-0.5 * (k / 20.0) * (k / 20.0)));
  }
  return b;
}

void expectSame(const std::vector<double>& got, const std::vector<double>& want, const char* what,
                const FP_Kernels* k, int32_t n) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i]))
        << k->name << " " << what << " band " << i << " of " << n;
}

TEST(Kernels, BandsDecayEqualsThePlainLoop) {
  std::vector<double> fade(400, 0.0);
  for (int32_t d = 0; d < 108; ++d) fade[d] = std::exp(-0.5 * (d / 36.0) * (d / 36.0));
  for (const FP_Kernels* k : kernelSets()) {
    for (const int32_t n : {403, 402, 401, 400, 399, 7, 1}) {
      const Bands b = randomBands(n, static_cast<uint32_t>(n));
      for (const int32_t frame : {150, 0, 300}) {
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
      for (const double value : {12.5, 0.0, 30.0, 1e-300}) {
        Bands want = randomBands(n, static_cast<uint32_t>(3 * n + 1));
        Bands got = want;
        for (int32_t i = 0; i < n; ++i) {
          const double v = value * want.spread[i];
          if (v >= want.threshold[i]) {
            want.threshold[i] = v;
            want.raisedFrame[i] = 77;
            want.raisedValue[i] = v;
          }
        }
        k->bandsRaise(got.spread.data(), got.threshold.data(), got.raisedFrame.data(),
                      got.raisedValue.data(), n, 77, value);
        expectSame(got.threshold, want.threshold, "threshold", k, n);
        expectSame(got.raisedFrame, want.raisedFrame, "raised frame", k, n);
        expectSame(got.raisedValue, want.raisedValue, "raised value", k, n);
      }
    }
  }
}

}  // namespace
