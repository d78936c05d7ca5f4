#include "FP_Log.h"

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
  kernelTables_.entries = entries_;
  kernelTables_.ln2High = ln2High_;
  kernelTables_.ln2Low = ln2Low_;
  kernelTables_.scalar = &FP_Log::scalar;
  kernelTables_.slow = &FP_Log::slowOutOfLine;
}

float FP_Log::slowOutOfLine(float x) {
  return slow(x);
}

const FP_Log& FP_Log::table() {
  static const FP_Log instance;
  return instance;
}

double FP_Log::scalar(float* data, size_t count, float floor, float floorLog, double sum) {
  const FP_Log& log = table();
  for (size_t i = 0; i < count; ++i) {
    data[i] = data[i] >= floor ? log(data[i]) : floorLog;
    sum += data[i];
  }
  return sum;
}

double FP_Log::floored(float* data, size_t count, float floor, float floorLog) const {
  return FP_Kernels::best().logFloored(kernelTables_, data, count, floor, floorLog);
}
