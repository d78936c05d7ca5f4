#include "FFT_KISSFFT.h"

#include <cmath>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "FP_Cpu.h"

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
  if (FP_hasWideVectors()) {
    magnitudesWide(spectrum_.data() + first, magnitudes, count);
  } else {
    magnitudesNarrow(spectrum_.data() + first, magnitudes, count);
  }
}

namespace {

// The fingerprint bytes depend on this exact mix of precisions: the real part is squared in
// double, the imaginary part in float; the sum and its square root are taken in double.
void magnitudesScalar(const kiss_fft_cpx* spectrum, float* magnitudes, int32_t b, int32_t count) {
  for (; b < count; ++b) {
    const double re = spectrum[b].r;
    const float im = spectrum[b].i;
    const float im2 = im * im;
    magnitudes[b] = static_cast<float>(std::sqrt(re * re + static_cast<double>(im2)));
  }
}

}  // namespace

void FFT_KISSFFT::magnitudesNarrow(const kiss_fft_cpx* spectrum, float* magnitudes, int32_t count) {
  int32_t b = 0;
#if defined(__SSE2__)
  // Two bins at a time, with the same IEEE operations as the scalar loop.
  const float* bins = &spectrum[0].r;
  for (; b + 2 <= count; b += 2) {
    const __m128 pair = _mm_loadu_ps(bins + 2 * b);                         // r0 i0 r1 i1
    const __m128 re = _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(2, 0, 2, 0));  // r0 r1 ..
    const __m128 im = _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(3, 1, 3, 1));  // i0 i1 ..
    const __m128d re2 = _mm_mul_pd(_mm_cvtps_pd(re), _mm_cvtps_pd(re));
    const __m128d im2 = _mm_cvtps_pd(_mm_mul_ps(im, im));
    const __m128 mag = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_add_pd(re2, im2)));
    _mm_storel_pi(reinterpret_cast<__m64*>(magnitudes + b), mag);
  }
#endif
  magnitudesScalar(spectrum, magnitudes, b, count);
}

#if defined(__SSE2__)
__attribute__((target("avx2")))
#endif
void FFT_KISSFFT::magnitudesWide(const kiss_fft_cpx* spectrum, float* magnitudes, int32_t count) {
  int32_t b = 0;
#if defined(__SSE2__)
  // Four bins at a time, with the same IEEE operations as the scalar loop.
  const float* bins = &spectrum[0].r;
  for (; b + 4 <= count; b += 4) {
    const __m128 low = _mm_loadu_ps(bins + 2 * b);       // r0 i0 r1 i1
    const __m128 high = _mm_loadu_ps(bins + 2 * b + 4);  // r2 i2 r3 i3
    const __m256d re = _mm256_cvtps_pd(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128 im = _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256d im2 = _mm256_cvtps_pd(_mm_mul_ps(im, im));
    const __m256d sum = _mm256_add_pd(_mm256_mul_pd(re, re), im2);
    _mm_storeu_ps(magnitudes + b, _mm256_cvtpd_ps(_mm256_sqrt_pd(sum)));
  }
#endif
  magnitudesScalar(spectrum, magnitudes, b, count);
}
