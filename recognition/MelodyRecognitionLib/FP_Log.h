#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "FP_Kernels.h"

// The natural logarithm of a float, taken in double and rounded to float:
// exactly static_cast<float>(std::log(static_cast<double>(x))) for every float x, but without a
// library call in nearly every case. The log compression of the landmark search takes one such
// logarithm per feature value, so this is on the engine's hot path.
//
// How it stays exact: for a positive normal x = 2^e * m (m in [1, 2)), ln x = e ln 2 + ln c +
// log1p(r) with c the centre of m's 1/256 interval and r = m / c - 1, |r| <= 2^-9. The table
// holds a 1/c rounded to 28 bits, so that r = m * (1/c) - 1 is exact, and -ln of that value; a
// degree-5 series gives log1p(r) within 2^-56. The double result y is then within
// E = 2^-52 |y| + 2^-53 of ln x (the rounding of the table entries, of e * ln 2 and of the three
// sums), and the library's log is within a few ulp of ln x (glibc: 0.52 ulp, < 2^-52.9 |y|). If
// both ends of [y - t, y + t], with t = 2^-48 |y| + 2^-50 (E plus seven ulp plus the rounding of
// y +- t), round to the same float, the library's result rounds to that float as well. Otherwise
// (about one value in four million among magnitudes from 1e-6 to 1e3; zero, subnormal, infinite,
// NaN and negative inputs always) the library's log is called. The vector kernels do the same
// operations on two or four doubles at a time.
class FP_Log final {
 public:
  // The table, built once (thread-safe) on first use.
  static const FP_Log& table();

  float operator()(float x) const {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const uint32_t field = bits >> 23;  // exponent, or >= 256 for a negative sign
    if (field - 1u >= 254u) return slow(x);
    const uint32_t i = (bits >> 15) & 0xffu;
    const double m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f800000u);
    const double r = m * inverse_[i] - 1.0;
    const double r2 = r * r;
    const double p = r + r2 * (-0.5 + r * kThird) + (r2 * r2) * (-0.25 + r * kFifth);
    const double e = static_cast<int32_t>(field) - 127;
    const double y = (e * ln2High_ + logCentre_[i]) + (e * ln2Low_ + p);
    const double t = std::fabs(y) * 0x1p-48 + 0x1p-50;
    const float low = static_cast<float>(y - t);
    if (low != static_cast<float>(y + t)) return slow(x);
    return low;
  }

  // data[i] = data[i] >= floor ? log(data[i]) : floorLog for i < count (a NaN is not >= floor),
  // several values at a time. Returns the sum of the new values, widened to double and added one
  // by one in storage order. Runs the processor's log kernel (FP_Kernels::logFloored).
  double floored(float* data, size_t count, float floor, float floorLog) const;

  // What the log kernels read: the tables, and the scalar paths for the lanes they leave.
  const FP_LogTables& kernelTables() const { return kernelTables_; }

  // The library's logarithm, rounded to float.
  static float slow(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }
  // The same, as a function of its own for the kernels to call (they include no inline code).
  static float slowOutOfLine(float x);

 private:
  FP_Log();

  // data[i] = data[i] >= floor ? table()(data[i]) : floorLog, added to sum one by one; returns
  // the new sum.
  static double scalar(float* data, size_t count, float floor, float floorLog, double sum);

  static constexpr double kThird = 1.0 / 3.0;
  static constexpr double kFifth = 1.0 / 5.0;

  double inverse_[256];                 // 1 / (1 + (i + 0.5) / 256), rounded to 28 bits
  double logCentre_[256];               // -ln(inverse_[i])
  alignas(16) double entries_[256][2];  // inverse_[i] and logCentre_[i] side by side
  double ln2High_;                      // ln 2 to 45 bits: e * ln2High_ is exact for |e| < 256
  double ln2Low_;                       // ln 2 - ln2High_
  FP_LogTables kernelTables_;
};
