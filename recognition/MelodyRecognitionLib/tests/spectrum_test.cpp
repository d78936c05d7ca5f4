#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "FFT_Base.h"
#include "FFT_KISSFFT.h"
#include "FP_Kernels.h"
#include "FP_Spectrogram.h"

namespace {

// Lets the base class's length check and bin count be tested without a real transform behind them.
struct NullFFT final : FFT_Base {
  explicit NullFFT(int32_t n) : FFT_Base(n) {}
  void transform(const float*, float*) override {}
};

// The count is n / 2 + 1 in integer division, so 1023 gives 511 + 1 = 512. The base class accepts
// odd lengths, but the Kiss FFT version refuses them because its real-input transform needs an
// even length.
TEST(FFTBase, BinCountFollowsLength) {
  const struct {
    int32_t n;
    int32_t bins;
  } cases[] = {{1024, 513}, {1023, 512}, {2, 2}, {1, 1}};
  for (const auto& c : cases) EXPECT_EQ(NullFFT(c.n).resSize(), c.bins) << c.n;
  EXPECT_THROW(NullFFT(0), std::invalid_argument);
  EXPECT_THROW(FFT_KISSFFT(1023), std::invalid_argument);
}

TEST(FFTKissFFT, MagnitudesMatchADirectTransform) {
  constexpr int n = 1024;
  std::vector<float> in(n);
  uint32_t seed = 7;
  for (float& v : in) {
    seed = seed * 1103515245u + 12345u;
    // The remainder runs from 0 to 2000, which maps to samples from -1 to 1 in steps of 0.001.
    v = static_cast<float>((seed >> 8) % 2001) / 1000.0f - 1.0f;
  }
  FFT_KISSFFT fft(n);
  std::vector<float> mag(fft.resSize());
  fft.transform(in.data(), mag.data());
  // Unscaled |X[b]|, computed naively in long double.
  for (int b : {0, 1, 37, 256, 511, 512}) {
    long double re = 0, im = 0;
    for (int t = 0; t < n; ++t) {
      const long double a = -2.0L * std::numbers::pi_v<long double> * b * t / n;
      re += in[t] * std::cos(a);
      im += in[t] * std::sin(a);
    }
    const double expected = static_cast<double>(std::sqrt(re * re + im * im));
    // The absolute part of the tolerance covers bins close to zero, and the relative part covers
    // float rounding in large ones.
    EXPECT_NEAR(mag[b], expected, 1e-3 + 1e-5 * expected) << "bin " << b;
  }
}

// A partial transform gives exactly the same magnitudes as the whole one, through Kiss FFT's own
// version and through the base class's fallback (a wrapper that only provides transform()).
TEST(FFTKissFFT, BinRangesEqualTheWholeTransform) {
  constexpr int n = 1024;
  std::vector<float> in(n);
  for (int t = 0; t < n; ++t) in[t] = std::sin(0.37f * t) * 0.6f + ((t * 7919) % 13) / 40.0f;
  FFT_KISSFFT fft(n);
  // Overrides transform() alone, so transformBins() runs the base class's version. It keeps a
  // reference to fft, which must therefore outlive it.
  struct Forwarding final : FFT_Base {
    explicit Forwarding(FFT_Base& f) : FFT_Base(f.fftSize()), fft(f) {}
    void transform(const float* x, float* m) override { fft.transform(x, m); }
    FFT_Base& fft;
  } fallback(fft);
  std::vector<float> all(513);
  fft.transform(in.data(), all.data());
  // Besides the whole spectrum, the ranges cover bins 40 to 442, a start shifted by one, the
  // single bins at both ends and an empty range.
  const struct {
    int32_t first, count;
  } ranges[] = {{0, 513}, {40, 403}, {41, 402}, {0, 1}, {512, 1}, {7, 0}};
  for (FFT_Base* f : {static_cast<FFT_Base*>(&fft), static_cast<FFT_Base*>(&fallback)}) {
    for (const auto& r : ranges) {
      // The extra element is a sentinel: a magnitude cannot be negative, so -1 survives only if
      // nothing is written there.
      std::vector<float> part(r.count + 1, -1.0f);
      f->transformBins(in.data(), part.data(), r.first, r.count);
      for (int32_t b = 0; b < r.count; ++b)
        ASSERT_EQ(part[b], all[r.first + b]) << r.first << "+" << b;
      EXPECT_EQ(part[r.count], -1.0f) << "wrote past the range " << r.first << "," << r.count;
    }
    float out[2];
    EXPECT_THROW(f->transformBins(in.data(), out, -1, 1), std::out_of_range);
    // 512 is a valid first bin, but two bins from there would need bin 513, one past the end.
    EXPECT_THROW(f->transformBins(in.data(), out, 512, 2), std::out_of_range);
    EXPECT_THROW(f->transformBins(in.data(), out, 0, -1), std::out_of_range);
  }
}

// Both magnitude kernels give, bit for bit, the rule's mix of precisions (real part squared in
// double, imaginary part squared in float, sum and root in double), over bins whose parts span
// the float exponents, for every length of tail.
TEST(FFTKissFFT, MagnitudeKernelsFollowThePrecisionRule) {
  std::vector<kiss_fft_cpx> bins;
  uint32_t seed = 11;
  for (int i = 0; i < 1031; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float re = std::ldexp(static_cast<float>(seed >> 8) / 16777216.0f - 0.5f, i % 120 - 60);
    seed = seed * 1664525u + 1013904223u;
    const float im = std::ldexp(static_cast<float>(seed >> 8) / 16777216.0f - 0.5f, i % 70 - 30);
    bins.push_back(kiss_fft_cpx{re, im});
  }
  bins[5] = kiss_fft_cpx{0.0f, 0.0f};
  bins[6] = kiss_fft_cpx{-0.0f, 3.0f};
  std::vector<const FP_Kernels*> kernels = {&FP_Kernels::narrow()};
  if (FP_Kernels::wide() != nullptr) {
    kernels.push_back(FP_Kernels::wide());
  } else {
    std::printf("the wide kernels do not run on this processor\n");
  }
  for (const FP_Kernels* k : kernels) {
    for (const int32_t count : {1031, 1030, 1029, 1028, 1027, 3, 1, 0}) {
      std::vector<float> out(static_cast<size_t>(count) + 1, -1.0f);
      k->magnitudes(&bins[0].r, out.data(), count);
      for (int32_t b = 0; b < count; ++b) {
        const double re = bins[b].r;
        const float im2 = bins[b].i * bins[b].i;
        const float want = static_cast<float>(std::sqrt(re * re + static_cast<double>(im2)));
        ASSERT_EQ(std::bit_cast<uint32_t>(out[b]), std::bit_cast<uint32_t>(want))
            << k->name << " bin " << b << " of " << count;
      }
      EXPECT_EQ(out[count], -1.0f) << k->name << " wrote past " << count;
    }
  }
}

TEST(Spectrogram, WindowIsSymmetricHamming) {
  FP_Spectrogram s(1024, 512);
  const auto& w = s.window();
  ASSERT_EQ(w.size(), 1024u);
  EXPECT_EQ(w.front(), 0.08f);
  EXPECT_EQ(w.back(), 0.08f);
  double sum = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i], w[w.size() - 1 - i]);
    sum += w[i];
  }
  // A symmetric Hamming window is 0.54 - 0.46 cos(2 pi t / 1023). Over 1024 points the cosines add
  // up to 1, because both ends count, so the sum is 552.96 - 0.46 = 552.5.
  EXPECT_NEAR(sum, 552.5, 0.5);
}

// From 1024 samples on, the count is (length - 1024) / 512 + 1, rounded down: 1535 still gives 1,
// and 4096 gives 6 + 1 = 7. Samples that do not fill a frame are dropped, not padded.
TEST(Spectrogram, FrameCountFollowsLength) {
  const struct {
    uint32_t length;
    size_t frames;
  } cases[] = {{0, 0}, {1023, 0}, {1024, 1}, {1535, 1}, {1536, 2}, {4096, 7}};
  FP_Spectrogram s(1024, 512);
  std::vector<float> x(4096, 0.25f);
  for (const auto& c : cases) {
    const auto frames = s.computeFrames(x.data(), c.length);
    EXPECT_EQ(frames.size(), c.frames) << c.length;
  }
  EXPECT_EQ(s.resSize(), 513);
  EXPECT_THROW(FP_Spectrogram(1024, 1024), std::invalid_argument);
  EXPECT_THROW(FP_Spectrogram(1024, -1), std::invalid_argument);
}

TEST(Spectrogram, ConstantAndSilentInput) {
  FP_Spectrogram s(1024, 512);
  const std::vector<float> zero(1024, 0.0f);
  const auto silent = s.computeFrames(zero.data(), 1024);
  ASSERT_EQ(silent.size(), 1u);
  for (int b = 0; b < 513; ++b) ASSERT_EQ(silent[0][b], 0.0f) << b;

  // 16384 / 32768 is 0.5, so bin 0 must hold 0.5 times the window sum, 0.5 * 552.5 = 276.25.
  const std::vector<float> half(1024, 16384 * 0.000030517578125f);
  const auto constant = s.computeFrames(half.data(), 1024);
  ASSERT_EQ(constant.size(), 1u);
  EXPECT_NEAR(constant[0][0], 276.25, 0.05);
  EXPECT_LT(constant[0][5], 1.0f);  // a constant has no energy away from DC
}

// Frame j starts at sample j * 512: the second frame of a signal equals the first frame of the
// signal without its first 512 samples.
TEST(Spectrogram, FramesStepByTheHop) {
  FP_Spectrogram s(1024, 512);
  std::vector<float> x(2048);
  // The factor t % 7 keeps the signal from repeating every 512 samples, so a frame taken from the
  // wrong start would show.
  for (size_t t = 0; t < x.size(); ++t) x[t] = std::sin(0.05f * t) * (t % 7) / 7.0f;
  const auto all = s.computeFrames(x.data(), 2048);
  const auto later = s.computeFrames(x.data() + 512, 1536);
  ASSERT_EQ(all.size(), 3u);
  ASSERT_EQ(later.size(), 2u);
  for (int b = 0; b < 513; ++b) {
    // Exact equality is expected, since the same samples go through the same arithmetic.
    ASSERT_EQ(all[1][b], later[0][b]);
    ASSERT_EQ(all[2][b], later[1][b]);
  }
}

// computeFrames() transforms its frames several at a time (the lane transform), computeFrame()
// one by one through Kiss FFT: the same bits for every frame, whatever the count leaves in the
// last group, and for the bin range the engine keeps.
TEST(Spectrogram, GroupedFramesEqualTheLibraryFrameByFrame) {
  FP_Spectrogram s(1024, 512);
  std::printf("frames go %d at a time\n", s.groupSize());
  // Where the processor has a lane transform, the probe against the installed library passed:
  // otherwise the frames below would all go through the library and prove nothing.
  EXPECT_EQ(s.groupSize(), std::max(FP_Kernels::best().lanes, 1));
  std::vector<float> x(1024 + 512 * 19);
  uint32_t seed = 3;
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int16_t>(seed >> 16)) * 0.000030517578125f;
  }
  for (const uint32_t count : {1u, 3u, 4u, 5u, 8u, 9u, 20u}) {
    const auto frames = s.computeFrames(x.data(), 1024 + 512 * (count - 1));
    ASSERT_EQ(frames.size(), count);
    std::vector<float> one(513);
    std::vector<const float*> starts;
    std::vector<std::vector<float>> bins(count, std::vector<float>(403));
    std::vector<float*> outs;
    for (uint32_t j = 0; j < count; ++j) {
      starts.push_back(x.data() + 512 * j);
      outs.push_back(bins[j].data());
    }
    s.computeBinsGroup(starts.data(), count, outs.data(), 40, 403);
    for (uint32_t j = 0; j < count; ++j) {
      s.computeFrame(x.data() + 512 * j, one.data());
      for (int b = 0; b < 513; ++b)
        ASSERT_EQ(std::bit_cast<uint32_t>(frames[j][b]), std::bit_cast<uint32_t>(one[b]))
            << "frame " << j << " of " << count << " bin " << b;
      for (int b = 0; b < 403; ++b)
        ASSERT_EQ(std::bit_cast<uint32_t>(bins[j][b]), std::bit_cast<uint32_t>(one[40 + b]))
            << "frame " << j << " of " << count << " bin " << 40 + b;
    }
  }
}

// The tone makes exactly 100 cycles in 1024 samples, which centres it on bin 100. The expected
// height is 0.25 * 552.5 = 138.125, half the amplitude times the window sum, as a real sine splits
// evenly between positive and negative frequency.
TEST(Spectrogram, ToneLandsOnItsBin) {
  FP_Spectrogram s(1024, 512);
  std::vector<float> x(1024);
  for (size_t t = 0; t < x.size(); ++t)
    x[t] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 100 * t / 1024.0));
  const auto frames = s.computeFrames(x.data(), 1024);
  ASSERT_EQ(frames.size(), 1u);
  int peak = 0;
  for (int b = 1; b < 513; ++b)
    if (frames[0][b] > frames[0][peak]) peak = b;
  EXPECT_EQ(peak, 100);
  // 0.5 * window sum / 2 for a bin-centred sine.
  EXPECT_NEAR(frames[0][100], 0.25 * 552.5, 0.5);
}

}  // namespace
