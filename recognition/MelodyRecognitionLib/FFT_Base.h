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

  // The same magnitudes as transform(), of bins first .. first + count - 1 only, written to
  // magnitudes[0 .. count). Throws std::out_of_range unless the bins lie within 0 .. resSize() - 1.
  // This default runs transform() into temporary storage; an implementation may skip the bins
  // that are not asked for.
  virtual void transformBins(const float* in, float* magnitudes, int32_t first, int32_t count);

  int32_t fftSize() const { return _fftSize; }
  int32_t resSize() const { return _resSize; }

 protected:
  // Throws std::out_of_range unless bins first .. first + count - 1 lie within the result.
  void checkBins(int32_t first, int32_t count) const;

  int32_t _fftSize;
  int32_t _resSize;
};
