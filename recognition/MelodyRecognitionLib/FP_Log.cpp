#include "FP_Log.h"

#include "FP_Cpu.h"

#if defined(__SSE2__)
#include <immintrin.h>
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
    entries_[i][0] = inverse_[i];
    entries_[i][1] = logCentre_[i];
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

double FP_Log::scalar(float* data, size_t count, float floor, float floorLog, double sum) const {
  for (size_t i = 0; i < count; ++i) {
    data[i] = data[i] >= floor ? (*this)(data[i]) : floorLog;
    sum += data[i];
  }
  return sum;
}

double FP_Log::floored(float* data, size_t count, float floor, float floorLog) const {
  return FP_hasWideVectors() ? flooredWide(data, count, floor, floorLog)
                             : flooredNarrow(data, count, floor, floorLog);
}

#if defined(__SSE2__)

namespace {

// What both kernels share: the per-group tests and the lanes that need the scalar path.
struct Group {
  // Lanes whose exponent field is 1 .. 254: positive or negative normal numbers. A negative
  // number is never above a floor that passed the silence test, but such a lane goes through the
  // scalar path all the same.
  static int normal(__m128i field) {
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(
        _mm_cmpgt_epi32(field, _mm_setzero_si128()), _mm_cmplt_epi32(field, _mm_set1_epi32(255)))));
  }

  // Stores the lanes of `logs` where `take` is set (the lanes at or above the floor) and
  // floorLog elsewhere, replaces the lanes in `unsure` by the library's result and adds the four
  // stored values to `sum` in order; returns the new sum. The sum is one long chain of
  // dependent additions, so it stays in a register and takes the values from the register that
  // was stored rather than reloading them (a rare lane from the library excepted).
  static double store(float* out, __m128 x, __m128 logs, __m128 take, int unsure, float floorLog,
                      double sum) {
    const __m128 floorLog4 = _mm_set1_ps(floorLog);
    __m128 values = _mm_or_ps(_mm_and_ps(take, logs), _mm_andnot_ps(take, floorLog4));
    _mm_storeu_ps(out, values);
    if (unsure != 0) {
      alignas(16) float in[4];
      _mm_store_ps(in, x);
      for (int j = 0; j < 4; ++j)
        if (unsure & (1 << j)) out[j] = FP_Log::slow(in[j]);
      values = _mm_loadu_ps(out);
    }
    const __m128d low = _mm_cvtps_pd(values);
    const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(values, values));
    sum += _mm_cvtsd_f64(low);
    sum += _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
    sum += _mm_cvtsd_f64(high);
    sum += _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
    return sum;
  }
};

}  // namespace

double FP_Log::flooredNarrow(float* data, size_t count, float floor, float floorLog) const {
  size_t i = 0;
  double sum = 0.0;
  const __m128 floor4 = _mm_set1_ps(floor);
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
  // operator() on two lanes: m and e from the low half of m4 and e4, table entries from
  // index[first] and index[first + 1]; low and high are y - t and y + t rounded to float.
  const auto pair = [&](__m128 m4, __m128i e4, int first, __m128* low, __m128* high) {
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
    const __m128 take = _mm_cmpge_ps(x, floor4);  // a NaN lane never is at or above the floor
    const int above = _mm_movemask_ps(take);
    const __m128i bits = _mm_castps_si128(x);
    const __m128i field = _mm_srli_epi32(bits, 23);
    if ((above & ~Group::normal(field)) != 0) {
      sum = scalar(data + i, 4, floor, floorLog, sum);
      continue;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(index),
                    _mm_and_si128(_mm_srli_epi32(bits, 15), _mm_set1_epi32(0xff)));
    const __m128 m = _mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f800000)));
    const __m128i e = _mm_sub_epi32(field, _mm_set1_epi32(127));
    __m128 low0, high0, low1, high1;
    pair(m, e, 0, &low0, &high0);
    pair(_mm_movehl_ps(m, m), _mm_shuffle_epi32(e, _MM_SHUFFLE(3, 2, 3, 2)), 2, &low1, &high1);
    const __m128 low = _mm_movelh_ps(low0, low1);
    const int unsure = above & ~_mm_movemask_ps(_mm_cmpeq_ps(low, _mm_movelh_ps(high0, high1)));
    sum = Group::store(data + i, x, low, take, unsure, floorLog, sum);
  }
  return scalar(data + i, count - i, floor, floorLog, sum);
}

__attribute__((target("avx2"))) double FP_Log::flooredWide(float* data, size_t count, float floor,
                                                           float floorLog) const {
  size_t i = 0;
  double sum = 0.0;
  const __m128 floor4 = _mm_set1_ps(floor);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(-0.5);
  const __m256d quarter = _mm256_set1_pd(-0.25);
  const __m256d third = _mm256_set1_pd(kThird);
  const __m256d fifth = _mm256_set1_pd(kFifth);
  const __m256d ln2High = _mm256_set1_pd(ln2High_);
  const __m256d ln2Low = _mm256_set1_pd(ln2Low_);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
  const __m256d relative = _mm256_set1_pd(0x1p-48);
  const __m256d absolute = _mm256_set1_pd(0x1p-50);
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(data + i);
    const __m128 take = _mm_cmpge_ps(x, floor4);  // a NaN lane never is at or above the floor
    const int above = _mm_movemask_ps(take);
    const __m128i bits = _mm_castps_si128(x);
    const __m128i field = _mm_srli_epi32(bits, 23);
    if ((above & ~Group::normal(field)) != 0) {
      sum = scalar(data + i, 4, floor, floorLog, sum);
      continue;
    }
    const __m128i index = _mm_and_si128(_mm_srli_epi32(bits, 15), _mm_set1_epi32(0xff));
    const __m256d m = _mm256_cvtps_pd(_mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f800000))));
    const __m256d e = _mm256_cvtepi32_pd(_mm_sub_epi32(field, _mm_set1_epi32(127)));
    // Each lane's two table entries with one 128-bit load: four loads beat two gathers.
    alignas(16) int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
    const __m128d e0 = _mm_load_pd(entries_[at[0]]), e1 = _mm_load_pd(entries_[at[1]]);
    const __m128d e2 = _mm_load_pd(entries_[at[2]]), e3 = _mm_load_pd(entries_[at[3]]);
    const __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(e0), e2, 1);  // i0 c0 i2 c2
    const __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(e1), e3, 1);   // i1 c1 i3 c3
    const __m256d inverse = _mm256_unpacklo_pd(even, odd);
    const __m256d centre = _mm256_unpackhi_pd(even, odd);
    const __m256d r = _mm256_sub_pd(_mm256_mul_pd(m, inverse), one);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p = _mm256_add_pd(
        _mm256_add_pd(r, _mm256_mul_pd(r2, _mm256_add_pd(half, _mm256_mul_pd(r, third)))),
        _mm256_mul_pd(_mm256_mul_pd(r2, r2), _mm256_add_pd(quarter, _mm256_mul_pd(r, fifth))));
    const __m256d y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(e, ln2High), centre),
                                    _mm256_add_pd(_mm256_mul_pd(e, ln2Low), p));
    const __m256d t = _mm256_add_pd(_mm256_mul_pd(_mm256_and_pd(y, magnitude), relative), absolute);
    const __m128 low = _mm256_cvtpd_ps(_mm256_sub_pd(y, t));
    const __m128 high = _mm256_cvtpd_ps(_mm256_add_pd(y, t));
    const int unsure = above & ~_mm_movemask_ps(_mm_cmpeq_ps(low, high));
    sum = Group::store(data + i, x, low, take, unsure, floorLog, sum);
  }
  return scalar(data + i, count - i, floor, floorLog, sum);
}

#else  // no vector unit: both kernels are the scalar loop

double FP_Log::flooredNarrow(float* data, size_t count, float floor, float floorLog) const {
  return scalar(data, count, floor, floorLog, 0.0);
}

double FP_Log::flooredWide(float* data, size_t count, float floor, float floorLog) const {
  return flooredNarrow(data, count, floor, floorLog);
}

#endif
