#include "FP_Kernels.h"

namespace {

// Whether this processor runs the wide set (AVX2; its kernels use no FMA). Asked once.
bool hasWideVectors() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
#else
  return false;
#endif
}

}  // namespace

size_t FP_Kernels::workFloats(const FP_LanePlan& plan, int32_t lanes) {
  // The complex values of the transform, then one vector per bin for the results.
  const size_t points = static_cast<size_t>(plan.points);
  return static_cast<size_t>(lanes) * (2 * points + points + 1);
}

const FP_Kernels& FP_Kernels::narrow() {
  return kFP_KernelsNarrow;
}

const FP_Kernels* FP_Kernels::wide() {
  return hasWideVectors() && kFP_KernelsWide.lanes > 0 ? &kFP_KernelsWide : nullptr;
}

const FP_Kernels& FP_Kernels::best() {
  static const FP_Kernels& chosen = wide() != nullptr ? *wide() : narrow();
  return chosen;
}
