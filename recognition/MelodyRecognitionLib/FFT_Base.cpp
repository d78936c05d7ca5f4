#include "FFT_Base.h"

#include <cassert>
#include <stdexcept>

FFT_Base::FFT_Base(int32_t fftSize)
    : _fftSize(fftSize), _resSize(fftSize % 2 != 0 ? (fftSize + 1) / 2 : fftSize / 2 + 1) {
  if (_fftSize <= 0) throw std::invalid_argument("_fftSize > 0");
  assert(_fftSize > 0 && "_fftSize > 0");
  assert(_resSize > 0 && "_resSize > 0");
}

FFT_Base::~FFT_Base() = default;
