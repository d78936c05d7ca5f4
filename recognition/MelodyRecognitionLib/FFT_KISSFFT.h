#pragma once

#include <kiss_fftr.h>

#include <cstdint>
#include <vector>

#include "FFT_Base.h"

// FFT_Base over Kiss FFT's real-input transform (single precision). Magnitudes are unscaled:
// |X[b]| with X[b] = sum_t in[t] e^(-2 pi i b t / N).
class FFT_KISSFFT final : public FFT_Base {
 public:
  // Throws std::invalid_argument unless fftSize is positive and even (the real transform needs
  // an even length), std::bad_alloc when the plan cannot be allocated.
  explicit FFT_KISSFFT(int32_t fftSize);
  ~FFT_KISSFFT() override;

  void transform(const float* in, float* magnitudes) override;
  // Takes the square roots of the bins asked for only. The magnitude of (re, im) is
  // (float)sqrt((double)re * re + (double)(im * im)): the real part squared in double, the
  // imaginary part in float (FP_Kernels::magnitudes).
  void transformBins(const float* in, float* magnitudes, int32_t first, int32_t count) override;

 private:
  kiss_fftr_cfg config_;
  std::vector<kiss_fft_cpx> spectrum_;
};
