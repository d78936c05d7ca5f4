/*
 * Shares one fixed buffer between two threads, with count_ as the boundary between samples that
 * may be read and space still to be filled. append() moves that boundary only after its copy is
 * complete, and waitFor() reports it. The count, the flags and the error are accessed under
 * mutex_.
 */
#include "sample_relay.h"

#include <cstring>
#include <stdexcept>

namespace melody_fingerprint {

SampleRelay::SampleRelay(size_t capacity)
    : capacity_(capacity), buffer_(std::make_unique<int16_t[]>(capacity)) {}

void SampleRelay::append(const int16_t* samples, size_t n) {
  size_t at;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) throw Cancelled{};
    if (n > capacity_ - count_) throw std::length_error("more samples than the relay holds");
    at = count_;
  }
  // Only this thread writes, and only past what is published, so the copy needs no lock.
  std::memcpy(buffer_.get() + at, samples, n * sizeof(int16_t));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = at + n;
  }
  published_.notify_one();
}

void SampleRelay::finish(std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    error_ = std::move(error);
  }
  published_.notify_one();
}

// Nobody is notified, because the producer never waits here: it sees the flag at its next
// append().
void SampleRelay::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
}

size_t SampleRelay::waitFor(size_t wanted, bool& finished) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Testing finished_ too ends the wait when the input is too short to reach `wanted`.
  published_.wait(lock, [&] { return finished_ || count_ >= wanted; });
  finished = finished_;
  return count_;
}

void SampleRelay::rethrowError() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace melody_fingerprint
