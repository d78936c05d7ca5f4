// The narrow kernel set: 128-bit SSE2 vectors, four floats per lane transform (every x86-64
// processor), or plain C++ where there is no SSE2.

#include <cmath>

#include "FP_Kernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

namespace {

// Gives the SSE2 instructions the names that the included kernel bodies are written against. A
// floating-point comparison yields all ones or all zeros per lane, and select() and chooseF()
// merge bit by bit, so they need such a full mask, not just a nonzero value.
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
  // im is squared in float and only then widened, while re is widened first and squared in double.
  // Treating both alike would change the rounding and break bit equality with the other kernel
  // sets.
  static V magnitude(V re, V im) {
    const __m128 im2 = _mm_mul_ps(im, im);
    const __m128d reLow = _mm_cvtps_pd(re);
    const __m128d reHigh = _mm_cvtps_pd(_mm_movehl_ps(re, re));
    const __m128d low = _mm_add_pd(_mm_mul_pd(reLow, reLow), _mm_cvtps_pd(im2));
    const __m128d high =
        _mm_add_pd(_mm_mul_pd(reHigh, reHigh), _mm_cvtps_pd(_mm_movehl_ps(im2, im2)));
    return _mm_movelh_ps(_mm_cvtpd_ps(_mm_sqrt_pd(low)), _mm_cvtpd_ps(_mm_sqrt_pd(high)));
  }

  using D = __m128d;
  static constexpr int32_t kDoubles = 2;
  static D loadD(const double* p) { return _mm_loadu_pd(p); }
  static void storeD(double* p, D v) { _mm_storeu_pd(p, v); }
  static D setD(double x) { return _mm_set1_pd(x); }
  static D addD(D a, D b) { return _mm_add_pd(a, b); }
  static D subD(D a, D b) { return _mm_sub_pd(a, b); }
  static D mulD(D a, D b) { return _mm_mul_pd(a, b); }
  static D absD(D a) { return _mm_and_pd(a, _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX))); }
  static D atLeast(D a, D b) { return _mm_cmpge_pd(a, b); }
  static D either(D a, D b) { return _mm_or_pd(a, b); }
  static bool any(D m) { return _mm_movemask_pd(m) != 0; }
  static D select(D m, D a, D b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
  // The distances must be whole, non-negative and within the table, as nothing is checked here.
  // Each is converted to an index; the shuffle brings the second index down to where it can be
  // read.
  static D fadeAt(const double* table, D d) {
    const __m128i at = _mm_cvttpd_epi32(d);
    return _mm_loadh_pd(_mm_load_sd(table + _mm_cvtsi128_si32(at)),
                        table + _mm_cvtsi128_si32(_mm_shuffle_epi32(at, 1)));
  }

  using F = __m128;
  using HalfF = __m128;  // two floats in the low half
  using I = __m128i;
  static constexpr size_t kFloats = 4;
  static F loadF(const float* p) { return _mm_loadu_ps(p); }
  static void storeF(float* p, F v) { _mm_storeu_ps(p, v); }
  static F setF(float x) { return _mm_set1_ps(x); }
  static F mulF(F a, F b) { return _mm_mul_ps(a, b); }
  // When either value is NaN or both are zeros the instruction returns b, so the order of the
  // operands matters.
  static F maxF(F a, F b) { return _mm_max_ps(a, b); }
  static D maxD(D a, D b) { return _mm_max_pd(a, b); }
  static D greaterD(D a, D b) { return _mm_cmpgt_pd(a, b); }
  static D bothD(D a, D b) { return _mm_and_pd(a, b); }
  static unsigned maskD(D m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
  // Four signed 16-bit little-endian samples as floats (sign extension and conversion exact).
  static F pcmF(const unsigned char* p) {
    // Reads exactly 8 bytes. Each sample is doubled into both halves of a 32-bit lane, and the
    // arithmetic shift keeps the upper copy with its sign: 0xFFFE becomes 0xFFFEFFFE, then -2.
    const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16));
  }
  static F atLeastF(F a, F b) { return _mm_cmpge_ps(a, b); }
  static F sameF(F a, F b) { return _mm_cmpeq_ps(a, b); }
  static unsigned maskF(F m) { return static_cast<unsigned>(_mm_movemask_ps(m)); }
  static F chooseF(F m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
  static I bitsOf(F x) { return _mm_castps_si128(x); }
  static F floatsOf(I x) { return _mm_castsi128_ps(x); }
  static I shiftRight(I x, int n) { return _mm_srli_epi32(x, n); }
  static I andI(I a, I b) { return _mm_and_si128(a, b); }
  static I orI(I a, I b) { return _mm_or_si128(a, b); }
  static I subI(I a, I b) { return _mm_sub_epi32(a, b); }
  static I setI(int32_t x) { return _mm_set1_epi32(x); }
  static void storeI(int32_t* p, I x) { _mm_store_si128(reinterpret_cast<__m128i*>(p), x); }
  // Bit k is set when field k lies within 1 to 254, the exponent fields of normal floats; fields
  // (0, 1, 254, 255) give 6.
  static unsigned normalField(I field) {
    return maskF(_mm_castsi128_ps(_mm_and_si128(_mm_cmpgt_epi32(field, _mm_setzero_si128()),
                                                _mm_cmplt_epi32(field, _mm_set1_epi32(255)))));
  }
  static D widen(F x, int h) { return _mm_cvtps_pd(h == 0 ? x : _mm_movehl_ps(x, x)); }
  static D widenInt(I x, int h) {
    return _mm_cvtepi32_pd(h == 0 ? x : _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  static HalfF narrow(D x) { return _mm_cvtpd_ps(x); }
  static F join(HalfF low, HalfF high) { return _mm_movelh_ps(low, high); }
  static void entries(const double (*table)[2], const int32_t* at, D* inverse, D* centre) {
    // The aligned loads need a 16-byte aligned table. Each takes one pair, and the unpacking below
    // regroups them by column: both first values, then both second values.
    const __m128d e0 = _mm_load_pd(table[at[0]]), e1 = _mm_load_pd(table[at[1]]);
    *inverse = _mm_unpacklo_pd(e0, e1);
    *centre = _mm_unpackhi_pd(e0, e1);
  }
  // Adds the lanes one at a time from lane 0 up, because double addition is not associative:
  // summing pairs first could round differently from a scalar loop.
  static double sumLanes(F values, double sum) {
    const __m128d low = _mm_cvtps_pd(values);
    const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(values, values));
    sum += _mm_cvtsd_f64(low);
    sum += _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
    sum += _mm_cvtsd_f64(high);
    sum += _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
    return sum;
  }
};

#include "FP_KernelBands.inc"
#include "FP_KernelLanes.inc"
#include "FP_KernelLog.inc"
#include "FP_KernelLoops.inc"
#include "FP_KernelSet.inc"

}  // namespace

constinit const FP_Kernels kFP_KernelsNarrow =
    kernelSet("sse2", kLanes, &laneMagnitudes, &laneSpectrum);

#else  // no vector unit: no lane transform, and everything else one value at a time

namespace {

struct Ops {
  using D = double;
  static constexpr int32_t kDoubles = 1;
  static D loadD(const double* p) { return *p; }
  static void storeD(double* p, D v) { *p = v; }
  static D setD(double x) { return x; }
  static D addD(D a, D b) { return a + b; }
  static D subD(D a, D b) { return a - b; }
  static D mulD(D a, D b) { return a * b; }
  static D absD(D a) { return std::fabs(a); }
  // With one value per D a mask is simply 1.0 or 0.0, and either(), any() and select() test it
  // against zero.
  static D atLeast(D a, D b) { return a >= b ? 1.0 : 0.0; }
  static D either(D a, D b) { return a != 0.0 || b != 0.0 ? 1.0 : 0.0; }
  static bool any(D m) { return m != 0.0; }
  static D select(D m, D a, D b) { return m != 0.0 ? a : b; }
  static D fadeAt(const double* table, D d) { return table[static_cast<int32_t>(d)]; }
};

#include "FP_KernelBands.inc"

void pairMagnitudes(const float* bins, float* magnitudes, int32_t count) {
  for (int32_t b = 0; b < count; ++b) {
    const double re = bins[2 * b];
    const float im = bins[2 * b + 1];
    // Kept as a float so that the square is rounded to single precision before it is widened, as
    // in the vector version.
    const float im2 = im * im;
    magnitudes[b] = static_cast<float>(std::sqrt(re * re + static_cast<double>(im2)));
  }
}

double logFloored(const FP_LogTables& tables, float* data, size_t count, float floor,
                  float floorLog) {
  return tables.scalar(data, count, floor, floorLog, 0.0);
}

void pcmToFloat(const unsigned char* bytes, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The low byte comes first, and the cast to int16_t restores the sign: bytes 0x00 0x80 form
    // 0x8000, which is -32768 and scales to exactly -1.0.
    const auto s =
        static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    out[i] = static_cast<float>(s) * 0.000030517578125f;
  }
}

void multiply(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

float largest(const float* data, size_t count) {
  // Read before any test of count, so an empty array is not allowed. A NaN in first place stays,
  // since no comparison with it is true; a later NaN is passed over.
  float peak = data[0];
  for (size_t i = 0; i < count; ++i) peak = data[i] > peak ? data[i] : peak;
  return peak;
}

void subtractMean(float* data, size_t count, double mean) {
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<float>(data[i] - mean);
}

void clampAtZero(const float* row, double* out, int32_t n) {
  for (int32_t k = 0; k < n; ++k) out[k] = row[k] > 0 ? row[k] : 0.0;
}

int32_t localPeaks(const double* v, const double* threshold, int32_t n, int32_t* bands) {
  int32_t count = 0;
  for (int32_t k = 1; k < n - 1; ++k) {
    // k is written every time, but count moves on only when all three tests hold, so the next
    // candidate overwrites a rejected one. For v = 1, 3, 3, 2 over a zero threshold only band 2 is
    // kept: a plateau that then falls reports its last band.
    bands[count] = k;
    count += (v[k] >= v[k - 1]) & (v[k] > v[k + 1]) & (v[k] > threshold[k]);
  }
  return count;
}

void spreadPeak(const double* spread, double level, double* threshold, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    const double x = level * spread[k];
    // The threshold is only ever raised, so several peaks applied in turn leave their upper
    // envelope, whatever their order.
    if (x > threshold[k]) threshold[k] = x;
  }
}

#include "FP_KernelSet.inc"

}  // namespace

// Zero lanes goes with the two null pointers: a caller must test lanes before it calls a lane
// kernel.
constinit const FP_Kernels kFP_KernelsNarrow = kernelSet("scalar", 0, nullptr, nullptr);

#endif
