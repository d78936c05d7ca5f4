/*
 * Slices PCM into overlapping frames, windows each one and hands it to an FFT for magnitudes.
 * computeFrame() is computeBins() over the full bin range, and computeFrames() allocates the
 * outputs and passes them to computeBinsGroup(). That method uses the lane transform if the
 * constructor kept one and otherwise loops over computeBins(). The constructor must fill the
 * window before it compares the two transforms, because both sides of the comparison use it.
 */
#include "FP_Spectrogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "FFT_KISSFFT.h"
#include "FP_Kernels.h"

namespace {

// Called from the initializer of fft_, the first member, so a bad overlap throws before the FFT is
// built. Passing also implies fftSize >= 1.
int32_t checkedSize(int32_t fftSize, int32_t overlap) {
  if (overlap < 0 || overlap >= fftSize)
    throw std::invalid_argument("overlap must lie in [0, fftSize)");
  return fftSize;
}

std::unique_ptr<FP_LaneFFT> laneTransform(int32_t fftSize) {
  const FP_Kernels& kernels = FP_Kernels::best();
  // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1000 & 999 is 992.
  // With 8 lanes the smallest size taken is 32.
  const bool fits =
      kernels.lanes > 0 && (fftSize & (fftSize - 1)) == 0 && fftSize >= 4 * kernels.lanes;
  return fits ? std::make_unique<FP_LaneFFT>(fftSize, kernels) : nullptr;
}

// Whether `lanes` gives the library's bits on a few probe frames (full-scale noise, a quiet
// noise, an impulse; one per lane). The lane kernels repeat the operation order of the Kiss FFT
// that this program is built against; a library built with another order would give other
// bits, and then every frame goes through the library, so the fingerprint stays the library's.
// Probed once per size and process.
bool lanesMatchTheLibrary(FP_LaneFFT& lanes, FFT_Base& fft, const std::vector<float>& window) {
  static std::mutex lock;
  static std::map<int32_t, bool> known;
  const int32_t size = lanes.fftSize();
  // Held during the probe too, so threads that build the same size at once wait for one result.
  // Size alone can be the key because the window depends on nothing else.
  std::lock_guard<std::mutex> hold(lock);
  if (const auto it = known.find(size); it != known.end()) return it->second;

  const int32_t count = lanes.lanes();
  const int32_t bins = size / 2 + 1;
  std::vector<std::vector<float>> in(count, std::vector<float>(size, 0.0f));
  uint32_t seed = 12345;
  for (int32_t l = 0; l < count; ++l) {
    // Lanes 0, 3, 6 get full-scale noise, lanes 1, 4, 7 quiet noise, and lanes 2, 5 an impulse at
    // the sample of their own number.
    const float scale = l % 3 == 0 ? 32767.0f : l % 3 == 1 ? 0.001f : 0.0f;
    for (float& v : in[l]) {
      seed = seed * 1664525u + 1013904223u;
      v = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    if (scale == 0.0f) in[l][static_cast<size_t>(l) % in[l].size()] = 1.0f;
  }
  std::vector<const float*> starts;
  std::vector<std::vector<float>> grouped(count, std::vector<float>(bins));
  std::vector<float*> outs;
  for (int32_t l = 0; l < count; ++l) {
    starts.push_back(in[l].data());
    outs.push_back(grouped[l].data());
  }
  lanes.magnitudes(starts.data(), count, window.data(), outs.data(), 0, bins);

  bool same = true;
  std::vector<float> windowed(size), one(bins);
  for (int32_t l = 0; l < count && same; ++l) {
    // The lane transform takes the window as an argument, but the library expects samples that are
    // already windowed.
    for (int32_t t = 0; t < size; ++t) windowed[t] = window[t] * in[l][t];
    fft.transformBins(windowed.data(), one.data(), 0, bins);
    for (int32_t b = 0; b < bins && same; ++b)
      same = std::bit_cast<uint32_t>(one[b]) == std::bit_cast<uint32_t>(grouped[l][b]);
  }
  known.emplace(size, same);
  return same;
}

}  // namespace

FP_Spectrogram::FP_Spectrogram(int32_t fftSize, int32_t overlap)
    : fft_(std::make_unique<FFT_KISSFFT>(checkedSize(fftSize, overlap))),
      lanes_(laneTransform(fftSize)),
      resSize_(fft_->resSize()),
      fftSize_(fftSize),
      overlap_(overlap),
      window_(static_cast<size_t>(fftSize)),
      frame_(static_cast<size_t>(fftSize), 0.0f),
      magnitudes_(static_cast<size_t>(resSize_), 0.0f) {
  // Symmetric Hamming window, computed in double and stored as float.
  const double denominator = fftSize - 1;
  // Runs from 0.08 at both ends to nearly 1 in the middle. The FFT accepts only even sizes, so the
  // denominator is at least 1.
  for (int32_t i = 0; i < fftSize; ++i) {
    window_[i] =
        static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / denominator));
  }
  if (lanes_ != nullptr && !lanesMatchTheLibrary(*lanes_, *fft_, window_)) lanes_.reset();
}

FP_Spectrogram::~FP_Spectrogram() = default;

uint32_t FP_Spectrogram::frameCount(uint32_t length) const {
  const uint32_t n = static_cast<uint32_t>(fftSize_);
  // Without this test a length below the overlap would wrap in the unsigned subtraction. For size
  // 1024 and overlap 512, 2048 samples give 1536 / 512 = 3 frames, the last one ending at sample
  // 2048.
  if (length < n) return 0;
  return (length - static_cast<uint32_t>(overlap_)) / static_cast<uint32_t>(hop());
}

void FP_Spectrogram::computeFrame(const float* x, float* magnitudes) {
  computeBins(x, magnitudes, 0, resSize_);
}

void FP_Spectrogram::computeBins(const float* x, float* magnitudes, int32_t first, int32_t count) {
  FP_Kernels::best().multiply(window_.data(), x, frame_.data(), static_cast<size_t>(fftSize_));
  fft_->transformBins(frame_.data(), magnitudes, first, count);
}

void FP_Spectrogram::computeBinsGroup(const float* const* x, size_t count, float* const* out,
                                      int32_t first, int32_t bins) {
  if (lanes_ == nullptr) {
    for (size_t l = 0; l < count; ++l) computeBins(x[l], out[l], first, bins);
    return;
  }
  const size_t lanes = static_cast<size_t>(lanes_->lanes());
  for (size_t l = 0; l < count; l += lanes) {
    // The last group may be short: 10 frames on 8 lanes go as 8 and then 2.
    const size_t n = std::min(lanes, count - l);
    lanes_->magnitudes(x + l, static_cast<int32_t>(n), window_.data(), out + l, first, bins);
  }
}

std::vector<FP_Spectrogram::Frame> FP_Spectrogram::computeFrames(const float* x, uint32_t length) {
  std::vector<Frame> frames;
  if (x == nullptr) return frames;
  const uint32_t k = frameCount(length);
  const size_t step = static_cast<size_t>(hop());
  frames.reserve(k);
  std::vector<const float*> starts;
  std::vector<float*> outputs;
  for (uint32_t j = 0; j < k; ++j) {
    // The floats start uninitialized and are filled by the group call below. The raw pointers stay
    // valid because each array has its own heap block, whatever the vector does.
    frames.emplace_back(new float[static_cast<size_t>(resSize_)]);
    starts.push_back(x + j * step);
    outputs.push_back(frames.back().get());
  }
  computeBinsGroup(starts.data(), k, outputs.data(), 0, resSize_);
  return frames;
}
