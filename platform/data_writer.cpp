/*
 * Writes append to one vector under m_, and DetachBuffer moves that vector whole into a new
 * buffer, so later writes cannot reach bytes already handed over.
 */
#include "platform/data_writer.h"

#include <utility>

#include "platform/buffer.h"

namespace orvelle {

HRESULT DataWriter::get_UnstoredBufferLength(uint32_t* value) noexcept {
  if (!value) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_);
  if (is_closed()) return RO_E_CLOSED;
  *value = static_cast<uint32_t>(bytes_.size());
  return S_OK;
}

HRESULT DataWriter::WriteBytes(uint32_t length, const uint8_t* value) noexcept try {
  std::lock_guard<std::mutex> lock(m_);
  check_closed();
  // Tested before the pointer, so an empty write may pass null.
  if (length == 0) return S_OK;
  if (!value) return E_POINTER;
  if (bytes_.size() + length > UINT32_MAX) return E_BOUNDS;
  // A large first write goes into recycled storage rather than freshly faulted pages.
  if (bytes_.capacity() == 0) bytes_ = storage_recycler::take(length);
  bytes_.insert(bytes_.end(), value, value + length);
  return S_OK;
} catch (...) {
  return to_hresult();
}

HRESULT DataWriter::DetachBuffer(IBuffer** buffer) noexcept try {
  if (!buffer) return E_POINTER;
  *buffer = nullptr;
  std::lock_guard<std::mutex> lock(m_);
  check_closed();
  com_ptr<IBuffer> detached = make<ByteBuffer>(std::move(bytes_));
  // A moved-from vector has no promised state; a fresh one has no capacity, which sends the next
  // write back to the recycler.
  bytes_ = std::vector<uint8_t>();
  *buffer = detached.detach();
  return S_OK;
} catch (...) {
  return to_hresult();
}

HRESULT DataWriter::Close() noexcept {
  if (!begin_close()) return S_OK;
  // Declared before the lock, so the bytes are freed after m_ is released.
  std::vector<uint8_t> dropped;
  std::lock_guard<std::mutex> lock(m_);
  dropped.swap(bytes_);
  return S_OK;
}

}  // namespace orvelle
