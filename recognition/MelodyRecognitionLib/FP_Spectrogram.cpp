/*
 * Multiplies a stretch of samples by a precomputed window into frame_, then has the FFT write the
 * magnitudes straight to the caller's array. computeFrames() advances through the input by hop()
 * and calls computeFrame(), which is computeBins() over the full bin range. These calls share
 * frame_, so each overwrites the windowed samples of the one before.
 */
#include "FP_Spectrogram.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "FFT_KISSFFT.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

// Called from the initializer list, so a bad overlap throws before the FFT is built. It also keeps
// hop() at 1 or more, which frameCount() divides by.
int32_t checkedSize(int32_t fftSize, int32_t overlap) {
  if (overlap < 0 || overlap >= fftSize)
    throw std::invalid_argument("overlap must lie in [0, fftSize)");
  return fftSize;
}

}  // namespace

// resSize_ reads fft_ and sizes magnitudes_, so the members must stay declared in this order.
FP_Spectrogram::FP_Spectrogram(int32_t fftSize, int32_t overlap)
    : fft_(std::make_unique<FFT_KISSFFT>(checkedSize(fftSize, overlap))),
      resSize_(fft_->resSize()),
      fftSize_(fftSize),
      overlap_(overlap),
      window_(static_cast<size_t>(fftSize)),
      frame_(static_cast<size_t>(fftSize), 0.0f),
      magnitudes_(static_cast<size_t>(resSize_), 0.0f) {
  // Symmetric Hamming window, computed in double and stored as float.
  const double denominator = fftSize - 1;
  // Dividing by fftSize - 1 gives both end samples the same weight, 0.54 - 0.46 = 0.08.
  for (int32_t i = 0; i < fftSize; ++i) {
    window_[i] =
        static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / denominator));
  }
}

FP_Spectrogram::~FP_Spectrogram() = default;

uint32_t FP_Spectrogram::frameCount(uint32_t length) const {
  const uint32_t n = static_cast<uint32_t>(fftSize_);
  if (length < n) return 0;
  // With 1024 and 512, 1535 samples give 1023 / 512 = 1 frame and 1536 give 2.
  return (length - static_cast<uint32_t>(overlap_)) / static_cast<uint32_t>(hop());
}

void FP_Spectrogram::computeFrame(const float* x, float* magnitudes) {
  computeBins(x, magnitudes, 0, resSize_);
}

void FP_Spectrogram::computeBins(const float* x, float* magnitudes, int32_t first, int32_t count) {
  const size_t n = static_cast<size_t>(fftSize_);
  float* frame = frame_.data();
  const float* window = window_.data();
  size_t t = 0;
#if defined(__SSE2__)
  for (; t + 4 <= n; t += 4)
    _mm_storeu_ps(frame + t, _mm_mul_ps(_mm_loadu_ps(window + t), _mm_loadu_ps(x + t)));
#endif
  // Takes the samples left over from the groups of four, or the whole frame without SSE2.
  for (; t < n; ++t) frame[t] = window[t] * x[t];
  fft_->transformBins(frame, magnitudes, first, count);
}

std::vector<FP_Spectrogram::Frame> FP_Spectrogram::computeFrames(const float* x, uint32_t length) {
  std::vector<Frame> frames;
  if (x == nullptr) return frames;
  const uint32_t k = frameCount(length);
  const size_t step = static_cast<size_t>(hop());
  frames.reserve(k);
  for (uint32_t j = 0; j < k; ++j) {
    Frame frame(new float[static_cast<size_t>(resSize_)]);
    computeFrame(x + j * step, frame.get());
    frames.push_back(std::move(frame));
  }
  return frames;
}
