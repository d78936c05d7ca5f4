#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FFT_Base.h"
#include "FP_LaneFFT.h"

// Cuts float PCM into Hamming-windowed frames of fftSize samples every fftSize - overlap
// samples and turns each into its resSize() magnitudes. Frames go through Kiss FFT, or, several
// at once, through the lane transform that gives the same bits (FP_LaneFFT) where the processor
// has one and it gives the installed library's bits on probe frames (checked once per size).
//
// The window is read-only, but the frame and magnitude buffers and the FFT are work storage:
// one object serves one thread at a time.
class FP_Spectrogram final {
 public:
  using Frame = std::unique_ptr<float[]>;

  // Throws std::invalid_argument unless 0 <= overlap < fftSize and fftSize is a size the FFT
  // accepts (positive and even).
  FP_Spectrogram(int32_t fftSize, int32_t overlap);
  ~FP_Spectrogram();
  FP_Spectrogram(const FP_Spectrogram&) = delete;
  FP_Spectrogram& operator=(const FP_Spectrogram&) = delete;

  // Makes every frame that fits in x[0 .. length): none when length < fftSize, else
  // (length - overlap) / hop frames, frame j starting at sample j * hop. x is only read; the
  // caller drops the consumed k * hop samples itself. Each frame holds resSize() floats.
  std::vector<Frame> computeFrames(const float* x, uint32_t length);

  // The number of frames computeFrames() makes from `length` samples.
  uint32_t frameCount(uint32_t length) const;

  // One frame: windows x[0 .. fftSize) and writes its resSize() magnitudes to `magnitudes`.
  void computeFrame(const float* x, float* magnitudes);

  // The same, but only the magnitudes of bins first .. first + count - 1, written to
  // magnitudes[0 .. count). Throws std::out_of_range unless those bins exist.
  void computeBins(const float* x, float* magnitudes, int32_t first, int32_t count);

  // How many frames computeBinsGroup() transforms at once: the frames per call of the
  // processor's lane transform, or 1 where frames go through the FFT one by one.
  int32_t groupSize() const { return lanes_ != nullptr ? lanes_->lanes() : 1; }

  // computeBins() of `count` frames: frame l starts at x[l], its bins go to out[l][0 .. bins).
  // Any count is taken, groupSize() frames at a time; the results are the bits computeBins()
  // gives for each frame on its own. Throws std::out_of_range unless the bins exist.
  void computeBinsGroup(const float* const* x, size_t count, float* const* out, int32_t first,
                        int32_t bins);

  int32_t resSize() const { return resSize_; }
  int32_t fftSize() const { return fftSize_; }
  int32_t overlap() const { return overlap_; }
  int32_t hop() const { return fftSize_ - overlap_; }
  const std::vector<float>& window() const { return window_; }

 private:
  std::unique_ptr<FFT_Base> fft_;
  // Null where the processor has no lane transform or the size does not suit it.
  std::unique_ptr<FP_LaneFFT> lanes_;
  int32_t resSize_;
  int32_t fftSize_;
  int32_t overlap_;
  std::vector<float> window_;
  std::vector<float> frame_;
  std::vector<float> magnitudes_;
};
