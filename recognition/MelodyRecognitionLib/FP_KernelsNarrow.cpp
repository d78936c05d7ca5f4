// The narrow kernel set: 128-bit SSE2 vectors, four floats per lane transform (every x86-64
// processor), or plain C++ where there is no SSE2.

#include <cmath>

#include "FP_Kernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

namespace {

struct Ops {
  using V = __m128;
  static constexpr int32_t kLanes = 4;
  static V load(const float* p) { return _mm_load_ps(p); }
  static V loadu(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V v) { _mm_store_ps(p, v); }
  static void storeu(float* p, V v) { _mm_storeu_ps(p, v); }
  static V set1(float x) { return _mm_set1_ps(x); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static void transpose(V* r) { _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]); }
  // (r0 i0 r1 i1), (r2 i2 r3 i3) -> (r0 r1 r2 r3), (i0 i1 i2 i3)
  static void deinterleave(V a, V b, V* re, V* im) {
    *re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    *im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
  static V magnitude(V re, V im) {
    const __m128 im2 = _mm_mul_ps(im, im);
    const __m128d reLow = _mm_cvtps_pd(re);
    const __m128d reHigh = _mm_cvtps_pd(_mm_movehl_ps(re, re));
    const __m128d low = _mm_add_pd(_mm_mul_pd(reLow, reLow), _mm_cvtps_pd(im2));
    const __m128d high =
        _mm_add_pd(_mm_mul_pd(reHigh, reHigh), _mm_cvtps_pd(_mm_movehl_ps(im2, im2)));
    return _mm_movelh_ps(_mm_cvtpd_ps(_mm_sqrt_pd(low)), _mm_cvtpd_ps(_mm_sqrt_pd(high)));
  }
};

#include "FP_KernelLanes.inc"

}  // namespace

const FP_Kernels kFP_KernelsNarrow = {"sse2", kLanes, &laneMagnitudes, &laneSpectrum,
                                      &pairMagnitudes};

#else  // no vector unit: no lane transform, and the magnitudes one by one

namespace {

void pairMagnitudes(const float* bins, float* magnitudes, int32_t count) {
  for (int32_t b = 0; b < count; ++b) {
    const double re = bins[2 * b];
    const float im = bins[2 * b + 1];
    const float im2 = im * im;
    magnitudes[b] = static_cast<float>(std::sqrt(re * re + static_cast<double>(im2)));
  }
}

}  // namespace

const FP_Kernels kFP_KernelsNarrow = {"scalar", 0, nullptr, nullptr, &pairMagnitudes};

#endif
