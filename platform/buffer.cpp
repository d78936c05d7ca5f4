/*
 * Implements a byte buffer over either freshly allocated or adopted storage, helpers that read any
 * IBuffer through its interfaces, and a small pool of reusable vector storage. The two meet in the
 * destructor, which offers adopted bytes to the pool through give; take hands them out again. The
 * pool is shared by the whole process and guarded by one mutex.
 */
#include "platform/buffer.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace orvelle {

ByteBuffer::ByteBuffer(uint32_t capacity)
    : owned_(new uint8_t[capacity == 0 ? 1 : capacity]), data_(owned_.get()), capacity_(capacity) {}

ByteBuffer::ByteBuffer(std::vector<uint8_t>&& bytes) : adopted_(std::move(bytes)) {
  // Checked before the cast, which would turn a size of exactly 4 GiB into capacity 0.
  if (adopted_.size() > UINT32_MAX) throw std::invalid_argument("buffer larger than 4 GiB");
  capacity_ = static_cast<uint32_t>(adopted_.size());
  if (capacity_ == 0) owned_.reset(new uint8_t[1]);  // the byte address is never null
  data_ = capacity_ == 0 ? owned_.get() : adopted_.data();
  length_.store(capacity_, std::memory_order_release);
}

ByteBuffer::~ByteBuffer() {
  // For a buffer that allocated its own storage this vector has no capacity, so give keeps
  // nothing.
  storage_recycler::give(std::move(adopted_));
}

HRESULT ByteBuffer::get_Capacity(uint32_t* value) noexcept {
  if (!value) return E_POINTER;
  *value = capacity();
  return S_OK;
}

HRESULT ByteBuffer::get_Length(uint32_t* value) noexcept {
  if (!value) return E_POINTER;
  *value = length();
  return S_OK;
}

HRESULT ByteBuffer::put_Length(uint32_t value) noexcept try {
  set_length(value);
  return S_OK;
} catch (...) {
  return to_hresult();
}

HRESULT ByteBuffer::Buffer(uint8_t** value) noexcept {
  if (!value) return E_POINTER;
  *value = data();
  return S_OK;
}

void ByteBuffer::set_length(uint32_t value) {
  if (value > capacity()) throw std::invalid_argument("buffer length above its capacity");
  length_.store(value, std::memory_order_release);
}

uint8_t* buffer_bytes(IBuffer* buffer) {
  if (!buffer) throw_hresult(E_POINTER);
  com_ptr<IBufferByteAccess> access;
  check_hresult(buffer->QueryInterface(guid_of<IBufferByteAccess>(), access.put_void()));
  uint8_t* bytes = nullptr;
  check_hresult(access->Buffer(&bytes));
  return bytes;
}

uint32_t buffer_capacity(IBuffer* buffer) {
  if (!buffer) throw_hresult(E_POINTER);
  uint32_t value = 0;
  check_hresult(buffer->get_Capacity(&value));
  return value;
}

uint32_t buffer_length(IBuffer* buffer) {
  if (!buffer) throw_hresult(E_POINTER);
  uint32_t value = 0;
  check_hresult(buffer->get_Length(&value));
  return value;
}

namespace storage_recycler {
namespace {

struct kept_storage {
  std::mutex m;
  std::vector<std::vector<uint8_t>> blocks;
  // Sum of the capacities in blocks, changed only under m together with the list.
  size_t total = 0;
};

kept_storage& kept() {
  static kept_storage* k = new kept_storage;  // never destroyed: buffers may outlive statics
  return *k;
}

}  // namespace

std::vector<uint8_t> take(size_t at_least) {
  if (at_least < min_kept || at_least > max_kept) return {};
  kept_storage& k = kept();
  std::lock_guard<std::mutex> lock(k.m);
  // An index equal to the size means nothing fits yet. With 128 KiB, 256 KiB and 1 MiB kept, a
  // request for 200 KiB picks the 256 KiB block.
  size_t best = k.blocks.size();
  for (size_t i = 0; i < k.blocks.size(); ++i)
    if (k.blocks[i].capacity() >= at_least &&
        (best == k.blocks.size() || k.blocks[i].capacity() < k.blocks[best].capacity()))
      best = i;
  if (best == k.blocks.size()) return {};
  std::vector<uint8_t> out = std::move(k.blocks[best]);
  // The last block fills the gap, as order in the list carries no meaning.
  k.blocks[best] = std::move(k.blocks.back());
  k.blocks.pop_back();
  k.total -= out.capacity();
  return out;
}

void give(std::vector<uint8_t>&& bytes) noexcept {
  // Declared before the lock, so a rejected block is freed after the mutex is released.
  std::vector<uint8_t> dropped = std::move(bytes);  // freed here unless kept
  const size_t capacity = dropped.capacity();
  if (capacity < min_kept || capacity > max_kept) return;
  kept_storage& k = kept();
  std::lock_guard<std::mutex> lock(k.m);
  if (k.total + capacity > max_total) return;
  try {
    // 4 MiB / 64 KiB = 64 slots, the most blocks the limits allow, so push_back below never has to
    // grow the list.
    k.blocks.reserve(max_total / min_kept);
  } catch (...) {
    return;
  }
  dropped.clear();
  k.blocks.push_back(std::move(dropped));
  k.total += capacity;
}

}  // namespace storage_recycler

}  // namespace orvelle
