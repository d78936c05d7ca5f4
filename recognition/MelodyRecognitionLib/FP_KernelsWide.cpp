// The wide kernel set: 256-bit AVX2 vectors, eight floats per lane transform. This file alone is
// built for AVX2 (without fused multiply-adds) and includes nothing that could be shared with
// the rest of the program, so no AVX2 code runs unless the dispatch picked this set.

#include "FP_Kernels.h"

#if defined(__AVX2__)

#include <immintrin.h>

namespace {

// Maps a fixed set of vector operations onto AVX2 intrinsics, so kernel code can be written once
// against these names and compiled here at this width. The .inc files follow inside the same
// unnamed namespace, and the record at the end publishes the resulting functions as one table.
// Values are handled as eight floats, four doubles or eight 32-bit integers, and float work that
// needs double precision is widened half by half, then narrowed and joined again. Comparisons
// return lane masks, which the select and mask functions consume.
struct Ops {
  using V = __m256;
  static constexpr int32_t kLanes = 8;
  // The address must be 32-byte aligned or the load faults; loadu takes any address. store and
  // storeu differ in the same way.
  static V load(const float* p) { return _mm256_load_ps(p); }
  static V loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_store_ps(p, v); }
  static void storeu(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  // Transposes an 8x8 block in place: lane j of r[i] becomes lane i of r[j]. With rows a to h, t0
  // is a0 b0 a1 b1 a4 b4 a5 b5 and u0 is a0 b0 c0 d0 a4 b4 c4 d4. All eight rows are read before
  // the first is overwritten.
  static void transpose(V* r) {
    const V t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const V t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const V t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const V t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const V u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const V u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const V u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const V u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const V u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const V u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const V u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const V u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // Selector 0x20 joins the two low halves, giving columns 0 to 3; 0x31 joins the high halves,
    // giving columns 4 to 7.
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
  }
  // (r0 i0 .. r3 i3), (r4 i4 .. r7 i7) -> (r0 .. r7), (i0 .. i7)
  static void deinterleave(V a, V b, V* re, V* im) {
    // The shuffle works within each 128-bit half, so the middle two pairs come out swapped; the
    // 64-bit permute below puts them back in order.
    const V even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // r0 r1 r4 r5 r2 r3 r6 r7
    const V odd = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    *re = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
    *im = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  // The operands are not interchangeable: im is squared in float and then widened, while re is
  // widened first and squared exactly in double. With re = 1e-30 and im = 0 the result is about
  // 1e-30, but swapped it is 0, because the float square underflows. Squaring both the same way
  // would change result bits.
  static V magnitude(V re, V im) {
    const __m256 im2 = _mm256_mul_ps(im, im);
    const __m256d reLow = _mm256_cvtps_pd(_mm256_castps256_ps128(re));
    const __m256d reHigh = _mm256_cvtps_pd(_mm256_extractf128_ps(re, 1));
    const __m256d low =
        _mm256_add_pd(_mm256_mul_pd(reLow, reLow), _mm256_cvtps_pd(_mm256_castps256_ps128(im2)));
    const __m256d high = _mm256_add_pd(_mm256_mul_pd(reHigh, reHigh),
                                       _mm256_cvtps_pd(_mm256_extractf128_ps(im2, 1)));
    const __m128 lowRoots = _mm256_cvtpd_ps(_mm256_sqrt_pd(low));
    const __m128 highRoots = _mm256_cvtpd_ps(_mm256_sqrt_pd(high));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lowRoots), highRoots, 1);
  }

  using D = __m256d;
  static constexpr int32_t kDoubles = 4;
  static D loadD(const double* p) { return _mm256_loadu_pd(p); }
  static void storeD(double* p, D v) { _mm256_storeu_pd(p, v); }
  static D setD(double x) { return _mm256_set1_pd(x); }
  static D addD(D a, D b) { return _mm256_add_pd(a, b); }
  static D subD(D a, D b) { return _mm256_sub_pd(a, b); }
  static D mulD(D a, D b) { return _mm256_mul_pd(a, b); }
  // INT64_MAX has every bit set except the sign bit, so the AND clears just the sign.
  static D absD(D a) {
    return _mm256_and_pd(a, _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX)));
  }
  // An ordered comparison: a lane holding a NaN on either side gives an all-zero mask.
  static D atLeast(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  static D either(D a, D b) { return _mm256_or_pd(a, b); }
  static bool any(D m) { return _mm256_movemask_pd(m) != 0; }
  // Takes a where the mask is set and b elsewhere; blendv picks its second operand on a set mask,
  // hence the reversed arguments.
  static D select(D m, D a, D b) { return _mm256_blendv_pd(b, a, m); }
  // Looks up table[d] per lane with d truncated toward zero, so 2.9 reads table[2]. Nothing is
  // range-checked here: the caller must keep every lane inside the table.
  static D fadeAt(const double* table, D d) {
    const __m128i at = _mm256_cvttpd_epi32(d);
    const __m128d low =
        _mm_loadh_pd(_mm_load_sd(table + _mm_cvtsi128_si32(at)), table + _mm_extract_epi32(at, 1));
    const __m128d high = _mm_loadh_pd(_mm_load_sd(table + _mm_extract_epi32(at, 2)),
                                      table + _mm_extract_epi32(at, 3));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1);
  }

  using F = __m256;
  using HalfF = __m128;
  using I = __m256i;
  static constexpr size_t kFloats = 8;
  static F loadF(const float* p) { return _mm256_loadu_ps(p); }
  static void storeF(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F setF(float x) { return _mm256_set1_ps(x); }
  static F mulF(F a, F b) { return _mm256_mul_ps(a, b); }
  // Operand order matters for NaN: if either lane is NaN, the result is b.
  static F maxF(F a, F b) { return _mm256_max_ps(a, b); }
  static D maxD(D a, D b) { return _mm256_max_pd(a, b); }
  static D greaterD(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static D bothD(D a, D b) { return _mm256_and_pd(a, b); }
  static unsigned maskD(D m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
  // Eight signed 16-bit little-endian samples as floats (sign extension and conversion exact).
  static F pcmF(const unsigned char* p) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(s));
  }
  static F atLeastF(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static F sameF(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  static unsigned maskF(F m) { return static_cast<unsigned>(_mm256_movemask_ps(m)); }
  static F chooseF(F m, F a, F b) { return _mm256_blendv_ps(b, a, m); }
  static I bitsOf(F x) { return _mm256_castps_si256(x); }
  static F floatsOf(I x) { return _mm256_castsi256_ps(x); }
  // A logical shift that fills with zeros, so a float's sign bit moved down by 23 lands in bit 8
  // and a negative value yields 256 or more.
  static I shiftRight(I x, int n) { return _mm256_srli_epi32(x, n); }
  static I andI(I a, I b) { return _mm256_and_si256(a, b); }
  static I orI(I a, I b) { return _mm256_or_si256(a, b); }
  static I subI(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I setI(int32_t x) { return _mm256_set1_epi32(x); }
  static void storeI(int32_t* p, I x) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), x); }
  // Bit i is set when lane i's field lies in 1 to 254, the exponents of positive normal floats.
  // 1.0f has field 127 and passes; zero and subnormals (0), infinity and NaN (255) and -1.0f (383)
  // do not.
  static unsigned normalField(I field) {
    return maskF(
        _mm256_castsi256_ps(_mm256_and_si256(_mm256_cmpgt_epi32(field, _mm256_setzero_si256()),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(255), field))));
  }
  // h = 0 widens lanes 0 to 3, any other value lanes 4 to 7; the conversion is exact.
  static D widen(F x, int h) {
    return _mm256_cvtps_pd(h == 0 ? _mm256_castps256_ps128(x) : _mm256_extractf128_ps(x, 1));
  }
  static D widenInt(I x, int h) {
    return _mm256_cvtepi32_pd(h == 0 ? _mm256_castsi256_si128(x) : _mm256_extracti128_si256(x, 1));
  }
  static HalfF narrow(D x) { return _mm256_cvtpd_ps(x); }
  static F join(HalfF low, HalfF high) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
  }
  // Each lane's two entries with one 128-bit load: four loads beat two gathers.
  static void entries(const double (*table)[2], const int32_t* at, D* inverse, D* centre) {
    // These loads need each table row on a 16-byte boundary, which FP_Log's entries_ guarantees
    // through alignas(16).
    const __m128d e0 = _mm_load_pd(table[at[0]]), e1 = _mm_load_pd(table[at[1]]);
    const __m128d e2 = _mm_load_pd(table[at[2]]), e3 = _mm_load_pd(table[at[3]]);
    // Rows 0 and 2 are paired, not 0 and 1, because unpack works within 128-bit halves; this way
    // the results come out in lane order.
    const __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(e0), e2, 1);  // i0 c0 i2 c2
    const __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(e1), e3, 1);   // i1 c1 i3 c3
    *inverse = _mm256_unpacklo_pd(even, odd);
    *centre = _mm256_unpackhi_pd(even, odd);
  }
  // Adds the lanes to the running sum one at a time, lane 0 first. Floating-point addition is not
  // associative, so a pairwise sum could differ from the scalar loop's.
  static double sumLanes(F values, double sum) {
    alignas(32) double lanes[8];
    _mm256_store_pd(lanes, _mm256_cvtps_pd(_mm256_castps256_ps128(values)));
    _mm256_store_pd(lanes + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(values, 1)));
    for (const double v : lanes) sum += v;
    return sum;
  }
};

#include "FP_KernelBands.inc"
#include "FP_KernelLanes.inc"
#include "FP_KernelLog.inc"
#include "FP_KernelLoops.inc"
#include "FP_KernelSet.inc"

}  // namespace

// constinit makes the compiler reject anything but constant initialisation, so no code from this
// AVX2 unit runs at program start to fill the record.
constinit const FP_Kernels kFP_KernelsWide =
    kernelSet("avx2", kLanes, &laneMagnitudes, &laneSpectrum);

#else  // built without AVX2: the dispatch never picks this set

// Keeps the symbol defined in builds without AVX2; members other than the name take their
// defaults.
constinit const FP_Kernels kFP_KernelsWide = {.name = "none"};

#endif
