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
  // Takes the square roots of the bins asked for only.
  void transformBins(const float* in, float* magnitudes, int32_t first, int32_t count) override;

  // magnitudes[b] = |bins[b]| for b < count, with the precisions described in the .cpp file. The
  // narrow kernel takes two bins per instruction, the wide one four (only when
  // FP_hasWideVectors()); the results are the same. transformBins() runs the wider one.
  static void magnitudesNarrow(const kiss_fft_cpx* bins, float* magnitudes, int32_t count);
  static void magnitudesWide(const kiss_fft_cpx* bins, float* magnitudes, int32_t count);

 private:
  kiss_fftr_cfg config_;
  std::vector<kiss_fft_cpx> spectrum_;
};
