/*
 * Asks the processor for AVX2 support once and keeps the answer.
 */
#include "FP_Cpu.h"

bool FP_hasWideVectors() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
#else
  return false;
#endif
}
