#pragma once

// Hands decoded samples from a decoding thread to the thread that feeds the engine, so decoding
// the next part of the input overlaps the analysis of the part before it.
//
// One producer appends and finally calls finish(); one consumer waits for samples and reads them.
// The buffer is allocated once with the capacity given at construction, so published samples
// never move: the consumer reads data()[0, published) without holding the lock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

namespace melody_fingerprint {

class SampleRelay final {
 public:
  // Thrown by append() once the consumer has called cancel().
  struct Cancelled {};

  explicit SampleRelay(size_t capacity);
  SampleRelay(const SampleRelay&) = delete;
  SampleRelay& operator=(const SampleRelay&) = delete;

  // Producer: publishes n more samples. Throws Cancelled after cancel(), std::length_error when
  // the capacity would be exceeded.
  void append(const int16_t* samples, size_t n);

  // Producer: no more samples will come; `error` (may be null) is what stopped the producer.
  void finish(std::exception_ptr error);

  // Consumer: the producer should stop at its next append().
  void cancel();

  // Consumer: blocks until at least `wanted` samples are published or the producer finished.
  // Returns the number published; sets `finished` once the producer called finish().
  size_t waitFor(size_t wanted, bool& finished);

  // Consumer: the first published samples; valid for the relay's lifetime.
  const int16_t* data() const { return buffer_.get(); }

  // Consumer, after `finished`: rethrows the producer's error, if any.
  void rethrowError();

 private:
  const size_t capacity_;
  std::unique_ptr<int16_t[]> buffer_;
  std::mutex mutex_;
  std::condition_variable published_;
  size_t count_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
  std::exception_ptr error_;
};

}  // namespace melody_fingerprint
