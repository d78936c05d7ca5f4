#pragma once

#include <cstdint>

// A forward real FFT of a fixed length N that yields magnitudes.
//
// transform() reads N floats and writes resSize() magnitudes, one per non-negative frequency
// bin: (N + 1) / 2 bins for odd N, N / 2 + 1 for even N. An object keeps work storage, so one
// object serves one thread at a time.
class FFT_Base {
 public:
  // Throws std::invalid_argument when fftSize is not positive.
  explicit FFT_Base(int32_t fftSize);
  virtual ~FFT_Base();
  FFT_Base(const FFT_Base&) = delete;
  FFT_Base& operator=(const FFT_Base&) = delete;

  // in: fftSize() floats, only read. magnitudes: room for resSize() floats.
  virtual void transform(const float* in, float* magnitudes) = 0;

  int32_t fftSize() const { return _fftSize; }
  int32_t resSize() const { return _resSize; }

 protected:
  int32_t _fftSize;
  int32_t _resSize;
};
