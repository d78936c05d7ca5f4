#include "FFT_KISSFFT.h"

#include <cmath>
#include <new>
#include <stdexcept>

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
  kiss_fftr(config_, in, spectrum_.data());
  for (int32_t b = 0; b < _resSize; ++b) {
    // The fingerprint bytes depend on this exact mix of precisions: the real part is squared in
    // double, the imaginary part in float.
    const double re = spectrum_[b].r;
    const float im = spectrum_[b].i;
    const float im2 = im * im;
    magnitudes[b] = static_cast<float>(std::sqrt(re * re + static_cast<double>(im2)));
  }
}
