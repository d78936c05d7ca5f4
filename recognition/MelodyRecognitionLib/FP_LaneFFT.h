#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FP_Kernels.h"

// Kiss FFT's forward real transform of N points, done for several frames at once: one frame per
// lane of the processor's vectors, every lane doing exactly the IEEE operations kiss_fftr()
// does for one frame, so each frame's result is bit for bit the library's. The twiddle factors
// are computed as Kiss FFT computes them.
//
// The plan is read-only and shared between objects, but the work storage is not: one object
// serves one thread at a time.
class FP_LaneFFT final {
 public:
  // Throws std::invalid_argument unless fftSize is a power of two of at least 4 * lanes, and
  // unless `kernels` has a lane transform (lanes > 0).
  FP_LaneFFT(int32_t fftSize, const FP_Kernels& kernels);
  ~FP_LaneFFT();
  FP_LaneFFT(const FP_LaneFFT&) = delete;
  FP_LaneFFT& operator=(const FP_LaneFFT&) = delete;

  // Frames per call: 4 or 8.
  int32_t lanes() const { return kernels_.lanes; }
  int32_t fftSize() const;

  // count frames (up to lanes(); nothing happens for 0), frame l at in[l][0 .. fftSize), each
  // multiplied sample by sample by window[0 .. fftSize) when window is not null (w[t] * x[t] in
  // float, as a windowing loop does it). out[l][j] = the magnitude of bin first + j, for
  // j < bins, with the same precisions as FFT_KISSFFT. Throws std::out_of_range unless
  // 0 <= count <= lanes() and the bins lie within 0 .. fftSize / 2.
  void magnitudes(const float* const* in, int32_t count, const float* window, float* const* out,
                  int32_t first, int32_t bins);

  // The complex result of each frame as kiss_fftr() writes it: fftSize / 2 + 1 (re, im) pairs
  // at out[l]. Same bounds on count.
  void spectrum(const float* const* in, int32_t count, float* const* out);

 private:
  struct AlignedFree {
    void operator()(float* p) const;
  };

  // The plan and the tables it points into, made once per size and shared by every object of
  // that size (read-only).
  struct Tables;
  static std::shared_ptr<const Tables> tablesFor(int32_t fftSize);

  const FP_Kernels& kernels_;
  std::shared_ptr<const Tables> tables_;
  std::unique_ptr<float[], AlignedFree> work_;
};
