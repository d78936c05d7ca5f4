/*
 * Keeps the transform length and bin count, checks bin ranges, and gives partial requests a
 * fallback that computes the full result.
 */
#include "FFT_Base.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <vector>

// The bin count is N / 2 + 1 rounded down: 8 gives 5 and 7 gives 4.
FFT_Base::FFT_Base(int32_t fftSize)
    : _fftSize(fftSize), _resSize(fftSize % 2 != 0 ? (fftSize + 1) / 2 : fftSize / 2 + 1) {
  if (_fftSize <= 0) throw std::invalid_argument("_fftSize > 0");
  assert(_fftSize > 0 && "_fftSize > 0");
  assert(_resSize > 0 && "_resSize > 0");
}

FFT_Base::~FFT_Base() = default;

void FFT_Base::checkBins(int32_t first, int32_t count) const {
  // Subtracting first from _resSize avoids the overflow that first + count could cause.
  if (first < 0 || count < 0 || count > _resSize - first)
    throw std::out_of_range("FFT bins outside 0 .. resSize - 1");
}

void FFT_Base::transformBins(const float* in, float* magnitudes, int32_t first, int32_t count) {
  checkBins(first, count);
  std::vector<float> all(static_cast<size_t>(_resSize));
  transform(in, all.data());
  std::copy_n(all.begin() + first, count, magnitudes);
}
