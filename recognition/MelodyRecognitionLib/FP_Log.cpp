#include "FP_Log.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

FP_Log::FP_Log() {
  // The tables are computed in long double (64-bit or wider significand), so every entry is
  // within half an ulp of the double it stands for, plus a negligible excess.
  for (int i = 0; i < 256; ++i) {
    const long double centre = 1.0L + (i + 0.5L) / 256.0L;
    const double inverse =
        std::ldexp(std::nearbyint(std::ldexp(static_cast<double>(1.0L / centre), 28)), -28);
    inverse_[i] = inverse;
    logCentre_[i] = static_cast<double>(-std::log(static_cast<long double>(inverse)));
  }
  const long double ln2 = std::log(2.0L);
  ln2High_ = std::bit_cast<double>(std::bit_cast<uint64_t>(static_cast<double>(ln2)) &
                                   ~((uint64_t{1} << 8) - 1));
  ln2Low_ = static_cast<double>(ln2 - ln2High_);
}

const FP_Log& FP_Log::table() {
  static const FP_Log instance;
  return instance;
}

double FP_Log::floored(float* data, size_t count, float floor, float floorLog) const {
  size_t i = 0;
  double sum = 0.0;
#if defined(__SSE2__)
  // The same operations as operator(), two doubles per instruction. Lanes below the floor are
  // computed too and then replaced; a group with a lane that needs the library goes through
  // operator() lane by lane.
  const __m128 floor4 = _mm_set1_ps(floor);
  const __m128 floorLog4 = _mm_set1_ps(floorLog);
  const __m128i zero = _mm_setzero_si128();
  const __m128i field255 = _mm_set1_epi32(255);
  const __m128i bias = _mm_set1_epi32(127);
  const __m128i indexMask = _mm_set1_epi32(0xff);
  const __m128i fraction = _mm_set1_epi32(0x007fffff);
  const __m128i one32 = _mm_set1_epi32(0x3f800000);
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d half = _mm_set1_pd(-0.5);
  const __m128d quarter = _mm_set1_pd(-0.25);
  const __m128d third = _mm_set1_pd(kThird);
  const __m128d fifth = _mm_set1_pd(kFifth);
  const __m128d ln2High = _mm_set1_pd(ln2High_);
  const __m128d ln2Low = _mm_set1_pd(ln2Low_);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
  const __m128d relative = _mm_set1_pd(0x1p-48);
  const __m128d absolute = _mm_set1_pd(0x1p-50);
  alignas(16) int32_t index[4];
  const auto halfLog = [&](__m128 m4, __m128i e4, int first, __m128* low, __m128* high) {
    const __m128d m = _mm_cvtps_pd(m4);
    const __m128d e = _mm_cvtepi32_pd(e4);
    const __m128d inverse = _mm_set_pd(inverse_[index[first + 1]], inverse_[index[first]]);
    const __m128d centre = _mm_set_pd(logCentre_[index[first + 1]], logCentre_[index[first]]);
    const __m128d r = _mm_sub_pd(_mm_mul_pd(m, inverse), one);
    const __m128d r2 = _mm_mul_pd(r, r);
    const __m128d p =
        _mm_add_pd(_mm_add_pd(r, _mm_mul_pd(r2, _mm_add_pd(half, _mm_mul_pd(r, third)))),
                   _mm_mul_pd(_mm_mul_pd(r2, r2), _mm_add_pd(quarter, _mm_mul_pd(r, fifth))));
    const __m128d y = _mm_add_pd(_mm_add_pd(_mm_mul_pd(e, ln2High), centre),
                                 _mm_add_pd(_mm_mul_pd(e, ln2Low), p));
    const __m128d t = _mm_add_pd(_mm_mul_pd(_mm_and_pd(y, magnitude), relative), absolute);
    *low = _mm_cvtpd_ps(_mm_sub_pd(y, t));
    *high = _mm_cvtpd_ps(_mm_add_pd(y, t));
  };
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(data + i);
    const __m128 take = _mm_cmpge_ps(x, floor4);
    const int use = _mm_movemask_ps(take);
    if (use == 0) {
      _mm_storeu_ps(data + i, floorLog4);
      for (int j = 0; j < 4; ++j) sum += floorLog;
      continue;
    }
    const __m128i bits = _mm_castps_si128(x);
    const __m128i field = _mm_srli_epi32(bits, 23);
    const int normal = _mm_movemask_ps(_mm_castsi128_ps(
        _mm_and_si128(_mm_cmpgt_epi32(field, zero), _mm_cmplt_epi32(field, field255))));
    if ((use & ~normal) != 0) {
      for (size_t j = i; j < i + 4; ++j) {
        data[j] = data[j] >= floor ? (*this)(data[j]) : floorLog;
        sum += data[j];
      }
      continue;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(index),
                    _mm_and_si128(_mm_srli_epi32(bits, 15), indexMask));
    const __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, fraction), one32));
    const __m128i e = _mm_sub_epi32(field, bias);
    __m128 low0, high0, low1, high1;
    halfLog(m, e, 0, &low0, &high0);
    halfLog(_mm_movehl_ps(m, m), _mm_shuffle_epi32(e, _MM_SHUFFLE(3, 2, 3, 2)), 2, &low1, &high1);
    const __m128 low = _mm_movelh_ps(low0, low1);
    const __m128 high = _mm_movelh_ps(high0, high1);
    const int unsure = use & ~_mm_movemask_ps(_mm_cmpeq_ps(low, high));
    alignas(16) float values[4];
    _mm_store_ps(values, x);
    _mm_storeu_ps(data + i, _mm_or_ps(_mm_and_ps(take, low), _mm_andnot_ps(take, floorLog4)));
    if (unsure != 0) {
      for (int j = 0; j < 4; ++j)
        if (unsure & (1 << j)) data[i + j] = slow(values[j]);
    }
    for (int j = 0; j < 4; ++j) sum += data[i + j];
  }
#endif
  for (; i < count; ++i) {
    data[i] = data[i] >= floor ? (*this)(data[i]) : floorLog;
    sum += data[i];
  }
  return sum;
}
