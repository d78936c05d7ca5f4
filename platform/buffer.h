// ByteBuffer: the platform's IBuffer, a fixed block of bytes with a valid length.
//
//   com_ptr<ByteBuffer> b = make<ByteBuffer>(4096);            // Capacity 4096, Length 0
//   com_ptr<IBuffer> filled = make<ByteBuffer>(std::move(bytes));  // Capacity = Length = size
//   uint8_t* p = buffer_bytes(anyBuffer.get());        // any IBuffer, through IBufferByteAccess
//
// The storage is allocated once and never moves, so the address handed out by
// IBufferByteAccess::Buffer stays valid for the buffer's lifetime. A new buffer's bytes are
// not cleared (it is filled before use, and clearing would cost a pass over every read);
// only its first Length bytes are ever data. Length is kept atomically
// so that reading it from another thread is safe; the bytes themselves are not guarded (one
// party at a time, see platform/storage_streams.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/implements.h"
#include "platform/storage_streams.h"

namespace orvelle {

class ByteBuffer final : public implements<ByteBuffer, IBuffer, IBufferByteAccess> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Storage.ByteBuffer";

  // An empty buffer of `capacity` bytes. Raises std::bad_alloc when the storage cannot be had.
  explicit ByteBuffer(uint32_t capacity);
  // A buffer holding `bytes` (adopted, not copied): Capacity and Length are its size, which
  // must fit in 32 bits (std::invalid_argument otherwise).
  explicit ByteBuffer(std::vector<uint8_t>&& bytes);
  // Adopted bytes of a size worth keeping go back to the storage recycler.
  ~ByteBuffer();

  // IBuffer
  HRESULT get_Capacity(uint32_t* value) noexcept override;
  HRESULT get_Length(uint32_t* value) noexcept override;
  HRESULT put_Length(uint32_t value) noexcept override;
  // IBufferByteAccess
  HRESULT Buffer(uint8_t** value) noexcept override;

  // The same, for code holding the concrete class.
  uint8_t* data() noexcept { return data_; }
  uint32_t capacity() const noexcept { return capacity_; }
  uint32_t length() const noexcept { return length_.load(std::memory_order_acquire); }
  // Raises std::invalid_argument above the capacity.
  void set_length(uint32_t value);

 private:
  std::unique_ptr<uint8_t[]> owned_;  // storage of a new buffer
  std::vector<uint8_t> adopted_;      // or the adopted bytes
  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  std::atomic<uint32_t> length_{0};
};

// The bytes of any buffer (through IBufferByteAccess). Raises hresult_error: E_POINTER for a
// null buffer, E_NOINTERFACE when it gives no byte access.
uint8_t* buffer_bytes(IBuffer* buffer);

// Capacity and Length of any buffer; raise hresult_error like buffer_bytes.
uint32_t buffer_capacity(IBuffer* buffer);
uint32_t buffer_length(IBuffer* buffer);

// Storage for byte vectors of a few hundred KiB that come and go piece after piece (a
// DataWriter's bytes, handed on as a ByteBuffer). The C library returns such blocks to the
// system when they are freed, so each new one would be faulted in page by page again; the
// recycler keeps a few released ones (64 KiB to 1 MiB each, 4 MiB in all) instead. Their old
// contents are not cleared: a vector taken from it is empty, only its capacity is reused.
namespace storage_recycler {
inline constexpr size_t min_kept = 64u << 10;
inline constexpr size_t max_kept = 1u << 20;
inline constexpr size_t max_total = 4u << 20;
// An empty vector with a capacity of at least `at_least` bytes when one is kept (the
// smallest that fits), otherwise an empty vector without storage.
std::vector<uint8_t> take(size_t at_least);
// Keeps the storage of `bytes` when its capacity is in range and there is room; otherwise
// frees it.
void give(std::vector<uint8_t>&& bytes) noexcept;
}  // namespace storage_recycler

}  // namespace orvelle
