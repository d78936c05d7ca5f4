// The lane transform against Kiss FFT itself, bit for bit: every kernel set, every lane
// position, full and partial groups, over inputs that reach the corners of single precision.

#include <gtest/gtest.h>
#include <kiss_fftr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "FFT_KISSFFT.h"
#include "FP_Kernels.h"
#include "FP_LaneFFT.h"

namespace {

// Runs frames through a transform that handles several at once and through Kiss FFT one by one,
// and demands identical bits, not merely close values. Small generators turn an index into a
// repeatable frame, and the tests loop over the kernel sets this processor offers, group sizes,
// bin ranges and transform lengths. Complex bins are compared with kiss_fftr() directly, windowed
// magnitudes with FFT_KISSFFT on a frame windowed beforehand. In those two tests the output
// buffers start out holding a marker value, so a stray write shows up.
constexpr int32_t kSize = 1024;
// A real input of N samples has N / 2 + 1 distinct bins, here 0 to 512; the rest mirror them.
constexpr int32_t kBins = kSize / 2 + 1;

// A set with no lanes is left out because FP_LaneFFT is built from lane counts here; with an empty
// result the loops over it do nothing.
std::vector<const FP_Kernels*> laneKernels() {
  std::vector<const FP_Kernels*> sets;
  if (FP_Kernels::narrow().lanes > 0) sets.push_back(&FP_Kernels::narrow());
  if (FP_Kernels::wide() != nullptr) {
    sets.push_back(FP_Kernels::wide());
  } else {
    std::printf("the wide kernels do not run on this processor\n");
  }
  return sets;
}

// Advances the caller's seed in place, wrapping modulo 2^32, so a frame depends only on its
// starting seed and can be reproduced after a failure.
uint32_t next(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed;
}

// Frames of one kind; `index` varies them so that no two lanes see the same frame.
using Maker = std::vector<float> (*)(uint32_t index);

std::vector<float> randomFrame(uint32_t index) {
  std::vector<float> x(kSize);
  uint32_t seed = 17 + 7919 * index;
  // The shift leaves 24 bits, which a float holds exactly: 0 gives -1 and 16777215 gives just
  // under 1.
  for (float& v : x) v = static_cast<float>(next(seed) >> 8) / 8388608.0f - 1.0f;
  return x;
}

std::vector<float> fullScaleNoise(uint32_t index) {
  std::vector<float> x(kSize);
  uint32_t seed = 3 + 104729 * index;
  // The negative level is -32767/32768, so the two levels do not cancel exactly.
  for (float& v : x) v = (next(seed) & 0x80000000u) != 0 ? 1.0f : -0.999969482421875f;
  return x;
}

std::vector<float> impulse(uint32_t index) {
  std::vector<float> x(kSize, 0.0f);
  // The factor 389 is odd, so the position repeats only after 1024 indices: index 16 lands on
  // sample 80, index 17 on sample 469.
  x[(index * 389) % kSize] = index % 2 == 0 ? 1.0f : -0.5f;
  return x;
}

std::vector<float> silence(uint32_t index) {
  // Both zeros are used because bits() tells them apart, so the sign of a zero result has to match
  // too.
  return std::vector<float>(kSize, index % 2 == 0 ? 0.0f : -0.0f);
}

std::vector<float> subnormals(uint32_t index) {
  std::vector<float> x(kSize);
  uint32_t seed = 5 + 31 * index;
  for (float& v : x) {
    // 23 bits scaled by 2^-149 reach at most 8388607 * 2^-149, just below the smallest normal
    // float 2^-126.
    const float tiny = std::ldexp(static_cast<float>(next(seed) >> 9), -149);  // subnormal
    v = (next(seed) & 1u) != 0 ? tiny : -tiny;
  }
  return x;
}

// Numbers from 2^-126 to 2^60, some of them huge enough to round away in the sums.
std::vector<float> wideRange(uint32_t index) {
  std::vector<float> x(kSize);
  uint32_t seed = 9 + 131 * index;
  for (float& v : x) {
    // The exponent runs from -126 to 59 and the factor below from 0.5 to 1.5, so the smallest
    // values dip into the subnormals.
    const int e = static_cast<int>(next(seed) % 186) - 126;
    v = std::ldexp(static_cast<float>(next(seed) >> 8) / 16777216.0f + 0.5f, e);
    if ((next(seed) & 1u) != 0) v = -v;
  }
  return x;
}

struct Kind {
  const char* name;
  Maker make;
};
// The spectrum test loops over this table and the magnitude test cycles through it by its size, so
// a new entry reaches both.
const Kind kKinds[] = {{"random", &randomFrame},   {"full-scale noise", &fullScaleNoise},
                       {"impulse", &impulse},      {"silence", &silence},
                       {"subnormal", &subnormals}, {"wide range", &wideRange}};

// Comparing the representation separates 0.0 from -0.0, which == treats as equal, and lets
// identical NaNs match.
uint32_t bits(float x) {
  return std::bit_cast<uint32_t>(x);
}

// Every kind in every lane position, groups of every size from one frame to a full group: the
// complex bins equal kiss_fftr()'s in every bit.
TEST(LaneFFT, SpectrumEqualsKissFFT) {
  kiss_fftr_cfg config = kiss_fftr_alloc(kSize, 0, nullptr, nullptr);
  ASSERT_NE(config, nullptr);
  std::vector<kiss_fft_cpx> reference(kBins);
  for (const FP_Kernels* kernels : laneKernels()) {
    FP_LaneFFT fft(kSize, *kernels);
    const int32_t lanes = fft.lanes();
    for (const Kind& kind : kKinds) {
      for (int32_t count = 1; count <= lanes; ++count) {
        std::vector<std::vector<float>> frames;
        std::vector<const float*> in;
        // Each output holds 513 interleaved re, im pairs plus one marker element, 1027 floats in
        // all.
        std::vector<std::vector<float>> spectra(static_cast<size_t>(count),
                                                std::vector<float>(2 * kBins + 1, -7.0f));
        std::vector<float*> out;
        // The index depends on the group size as well as the lane: a group of three gets frames
        // 48, 49 and 50.
        for (int32_t l = 0; l < count; ++l)
          frames.push_back(kind.make(static_cast<uint32_t>(count * 16 + l)));
        for (int32_t l = 0; l < count; ++l) {
          in.push_back(frames[l].data());
          out.push_back(spectra[l].data());
        }
        fft.spectrum(in.data(), count, out.data());
        for (int32_t l = 0; l < count; ++l) {
          kiss_fftr(config, frames[l].data(), reference.data());
          for (int32_t b = 0; b < kBins; ++b) {
            ASSERT_EQ(bits(spectra[l][2 * b]), bits(reference[b].r))
                << kernels->name << " " << kind.name << " lane " << l << " of " << count << " bin "
                << b << " re";
            ASSERT_EQ(bits(spectra[l][2 * b + 1]), bits(reference[b].i))
                << kernels->name << " " << kind.name << " lane " << l << " of " << count << " bin "
                << b << " im";
          }
          ASSERT_EQ(spectra[l][2 * kBins], -7.0f) << "wrote past the last bin";
        }
      }
    }
  }
  kiss_fftr_free(config);
}

// The windowed magnitudes of a bin range equal FFT_KISSFFT's of the windowed frame, and nothing
// outside the range or beyond the frames asked for is written.
TEST(LaneFFT, MagnitudesEqualTheLibraryPath) {
  std::vector<float> window(kSize);
  for (int32_t t = 0; t < kSize; ++t)
    window[t] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * t / (kSize - 1)));
  FFT_KISSFFT library(kSize);
  const struct {
    int32_t first, bins;
  } ranges[] = {{0, kBins}, {40, 403}, {255, 3}, {512, 1}, {3, 0}};
  for (const FP_Kernels* kernels : laneKernels()) {
    FP_LaneFFT fft(kSize, *kernels);
    const int32_t lanes = fft.lanes();
    for (const auto& r : ranges) {
      // A full group, one with a single lane idle, and a lone frame.
      for (const int32_t count : {lanes, lanes - 1, 1}) {
        // Outputs exist for every lane, even those without an input frame, so that writes to idle
        // lanes can be detected.
        std::vector<std::vector<float>> frames,
            mags(static_cast<size_t>(lanes), std::vector<float>(kBins + 1, -3.0f));
        std::vector<const float*> in;
        std::vector<float*> out;
        for (int32_t l = 0; l < count; ++l) {
          // Neighbouring lanes get different kinds, so a value leaking between lanes would change
          // the result; lane 6 starts again with the first kind.
          frames.push_back(kKinds[l % std::size(kKinds)].make(static_cast<uint32_t>(l)));
          // This pointer survives later growth of frames, since moving a vector keeps its buffer.
          in.push_back(frames.back().data());
        }
        for (auto& m : mags) out.push_back(m.data());
        fft.magnitudes(in.data(), count, window.data(), out.data(), r.first, r.bins);
        for (int32_t l = 0; l < lanes; ++l) {
          if (l >= count) {
            for (const float v : mags[l]) ASSERT_EQ(v, -3.0f) << "lane " << l << " written";
            continue;
          }
          std::vector<float> windowed(kSize), want(kBins);
          // The lane transform takes the raw frame and the window separately; the reference needs
          // the product formed first, in float.
          for (int32_t t = 0; t < kSize; ++t) windowed[t] = window[t] * frames[l][t];
          library.transform(windowed.data(), want.data());
          // Output element 0 is bin r.first: for {40, 403}, element 402 is bin 442.
          for (int32_t j = 0; j < r.bins; ++j)
            ASSERT_EQ(bits(mags[l][j]), bits(want[r.first + j]))
                << kernels->name << " lane " << l << " of " << count << " bin " << r.first + j;
          for (int32_t j = r.bins; j <= kBins; ++j) ASSERT_EQ(mags[l][j], -3.0f) << j;
        }
      }
    }
    // The arrays hold one null pointer each, so the arguments must be rejected before any frame or
    // output is touched.
    float* none[1] = {nullptr};
    const float* noInput[1] = {nullptr};
    EXPECT_THROW(fft.magnitudes(noInput, lanes + 1, nullptr, none, 0, 1), std::out_of_range);
    // 500 + 14 is 514, one more than the 513 bins available.
    EXPECT_THROW(fft.magnitudes(noInput, 1, nullptr, none, 500, 14), std::out_of_range);
    EXPECT_THROW(fft.magnitudes(noInput, 1, nullptr, none, -1, 2), std::out_of_range);
  }
}

TEST(LaneFFT, RefusesSizesItCannotPlan) {
  for (const FP_Kernels* kernels : laneKernels()) {
    // 1000 is even but no power of two, 1023 is odd, and twice the lane count is too short: four
    // lanes refuse 8 and accept 16.
    for (const int32_t size : {0, 1000, 1023, 2 * kernels->lanes})
      EXPECT_THROW(FP_LaneFFT(size, *kernels), std::invalid_argument) << size;
    EXPECT_NO_THROW(FP_LaneFFT(4 * kernels->lanes, *kernels));
  }
}

// Other powers of two plan their stages the way Kiss FFT factors them (a radix-2 stage only
// when N / 2 is not a power of four) and still give its bits.
TEST(LaneFFT, OtherSizesEqualKissFFT) {
  for (const FP_Kernels* kernels : laneKernels()) {
    // Halved, 128, 512 and 2048 give 64, 256 and 1024, all powers of four; 64 and 4096 give 32 and
    // 2048, which need the radix-2 stage.
    for (const int32_t size : {4 * kernels->lanes, 64, 128, 512, 2048, 4096}) {
      // Keeps the fixed sizes within what the constructor accepts: 32 lanes would need at least
      // 128, so 64 would be skipped.
      if (size < 4 * kernels->lanes) continue;
      kiss_fftr_cfg config = kiss_fftr_alloc(size, 0, nullptr, nullptr);
      ASSERT_NE(config, nullptr);
      FP_LaneFFT fft(size, *kernels);
      std::vector<float> x(static_cast<size_t>(size));
      uint32_t seed = static_cast<uint32_t>(size);
      for (float& v : x) v = static_cast<float>(next(seed) >> 8) / 8388608.0f - 1.0f;
      const int32_t bins = size / 2 + 1;
      std::vector<float> got(2 * static_cast<size_t>(bins));
      std::vector<kiss_fft_cpx> want(static_cast<size_t>(bins));
      const float* in[1] = {x.data()};
      float* out[1] = {got.data()};
      fft.spectrum(in, 1, out);
      kiss_fftr(config, x.data(), want.data());
      for (int32_t b = 0; b < bins; ++b) {
        ASSERT_EQ(bits(got[2 * b]), bits(want[b].r)) << kernels->name << " " << size << " " << b;
        ASSERT_EQ(bits(got[2 * b + 1]), bits(want[b].i))
            << kernels->name << " " << size << " " << b;
      }
      kiss_fftr_free(config);
    }
  }
}

}  // namespace
