/*
 * Keeps packet bytes and packet records in two parallel arrays that share a slot number. The
 * producer calls acquire(), fills the slot, then calls commit(); the consumer calls front(), then
 * pop(). One mutex guards the indexes and records, while the bytes are touched outside it, so the
 * counting alone keeps both sides off the same slot.
 */
#include "platform/capture_ring.h"

#include <stdexcept>

namespace orvelle {

capture_ring::capture_ring(size_t slot_count, uint32_t slot_frames, uint32_t frame_bytes)
    : slot_frames_(slot_frames), frame_bytes_(frame_bytes) {
  if (slot_count == 0 || slot_frames == 0 || frame_bytes == 0)
    throw std::invalid_argument("capture_ring: empty geometry");
  bytes_.resize(slot_count * slot_frames * static_cast<size_t>(frame_bytes));
  slots_.resize(slot_count);
}

uint8_t* capture_ring::acquire() {
  std::unique_lock<std::mutex> lock(m_);
  space_.wait(lock, [this] { return cancelled_ || count_ < slots_.size(); });
  if (cancelled_) return nullptr;
  // Nothing is reserved here: a second call before commit() returns the same slot. With 4 slots,
  // head_ 3 and count_ 2, the tail is 5 % 4 = 1.
  const size_t tail = (head_ + count_) % slots_.size();
  return bytes_.data() + tail * slot_frames_ * static_cast<size_t>(frame_bytes_);
}

size_t capture_ring::commit(uint32_t frames, uint32_t flags, uint64_t position, uint64_t time) {
  std::lock_guard<std::mutex> lock(m_);
  if (count_ == slots_.size() || frames == 0 || frames > slot_frames_)
    throw std::logic_error("capture_ring: commit without a free slot");
  slots_[(head_ + count_) % slots_.size()] = slot_info{frames, flags, position, time};
  return ++count_;
}

bool capture_ring::front(packet* out) const {
  std::lock_guard<std::mutex> lock(m_);
  if (count_ == 0) return false;
  const slot_info& s = slots_[head_];
  out->data = const_cast<uint8_t*>(bytes_.data()) +
              head_ * slot_frames_ * static_cast<size_t>(frame_bytes_);
  out->frames = s.frames;
  out->flags = s.flags;
  out->position = s.position;
  out->time = s.time;
  return true;
}

size_t capture_ring::pop() {
  size_t left;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (count_ == 0) return 0;
    head_ = (head_ + 1) % slots_.size();
    left = --count_;
  }
  space_.notify_one();
  return left;
}

size_t capture_ring::size() const {
  std::lock_guard<std::mutex> lock(m_);
  return count_;
}

void capture_ring::cancel() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // Set under the lock, so a producer between testing the condition and going to sleep cannot
    // miss the wake-up.
    cancelled_ = true;
  }
  space_.notify_all();
}

void capture_ring::resume() {
  std::lock_guard<std::mutex> lock(m_);
  cancelled_ = false;
}

}  // namespace orvelle
