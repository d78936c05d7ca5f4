/*
 * Computes bin magnitudes by running one Kiss FFT real transform into a reused spectrum and taking
 * the square roots of the requested bins.
 */
#include "FFT_KISSFFT.h"

#include <new>
#include <stdexcept>

#include "FP_Kernels.h"

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float), "bins are packed (re, im) pairs");

FFT_KISSFFT::FFT_KISSFFT(int32_t fftSize) : FFT_Base(fftSize), config_(nullptr) {
  if (fftSize % 2 != 0) throw std::invalid_argument("FFT_KISSFFT needs an even size");
  config_ = kiss_fftr_alloc(fftSize, 0, nullptr, nullptr);
  if (config_ == nullptr) throw std::bad_alloc();
  spectrum_.assign(static_cast<size_t>(_resSize), kiss_fft_cpx{0.0f, 0.0f});
}

FFT_KISSFFT::~FFT_KISSFFT() {
  kiss_fftr_free(config_);
}

void FFT_KISSFFT::transform(const float* in, float* magnitudes) {
  transformBins(in, magnitudes, 0, _resSize);
}

void FFT_KISSFFT::transformBins(const float* in, float* magnitudes, int32_t first, int32_t count) {
  checkBins(first, count);
  kiss_fftr(config_, in, spectrum_.data());
  // The kernel reads plain floats as re, im, re, im, so bin first begins at float 2 * first; the
  // size assert above guards that layout.
  FP_Kernels::best().magnitudes(&(spectrum_.data() + first)->r, magnitudes, count);
}
