// The buffer between an audio stream's reader thread and its consumer: a ring of equal slots,
// one packet per slot, filled in order by one producer and emptied in order by one consumer.
//
// The producer asks for the next free slot (waiting while every slot is taken), writes up to a
// slot's bytes straight into it, and commits the packet. The consumer looks at the oldest
// packet, uses the bytes in place and pops it, which frees the slot. Nothing is copied and
// nothing is ever overwritten: a full ring holds the producer back. cancel() wakes a waiting
// producer and makes it give up until resume().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvelle {

class capture_ring final {
 public:
  struct packet {
    uint8_t* data = nullptr;
    uint32_t frames = 0;
    uint32_t flags = 0;
    uint64_t position = 0;  // stream position of the first frame
    uint64_t time = 0;      // monotonic time when it was read, in 100 ns
  };

  // `slot_count` slots of `slot_frames` frames of `frame_bytes` bytes; all three at least 1.
  capture_ring(size_t slot_count, uint32_t slot_frames, uint32_t frame_bytes);
  capture_ring(const capture_ring&) = delete;
  capture_ring& operator=(const capture_ring&) = delete;

  uint32_t slot_frames() const noexcept { return slot_frames_; }
  size_t slot_count() const noexcept { return slots_.size(); }

  // Producer: the free slot to fill next (slot_frames() frames), waiting while the ring is full.
  // Null once cancel() was called.
  uint8_t* acquire();
  // Producer: the slot from acquire() now holds a packet of `frames` frames (1 to
  // slot_frames()). Returns the number of packets waiting.
  size_t commit(uint32_t frames, uint32_t flags, uint64_t position, uint64_t time);

  // Consumer: the oldest packet, or false when none is waiting. Its bytes stay valid and
  // unchanged until pop().
  bool front(packet* out) const;
  // Consumer: frees the oldest packet's slot; returns the number of packets still waiting.
  size_t pop();
  size_t size() const;

  // Ends a producer's wait in acquire() and makes later calls return null until resume().
  void cancel();
  void resume();

 private:
  struct slot_info {
    uint32_t frames, flags;
    uint64_t position, time;
  };

  const uint32_t slot_frames_;
  const uint32_t frame_bytes_;
  std::vector<uint8_t> bytes_;
  std::vector<slot_info> slots_;
  mutable std::mutex m_;
  std::condition_variable space_;
  size_t head_ = 0;   // oldest packet
  size_t count_ = 0;  // packets waiting
  bool cancelled_ = false;
};

}  // namespace orvelle
