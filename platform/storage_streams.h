// Byte buffers and streams: the binary interfaces between whoever produces bytes (files, the
// upload component's body stream) and whoever consumes them (readers, the HTTP stack).
//
// An IBuffer is a block of Capacity bytes of which the first Length are valid; its bytes are
// reached through IBufferByteAccess. An IInputStream hands out bytes in reads that each complete
// asynchronously. An IRandomAccessStream adds a 64-bit size and position; the same object
// answers to IInputStream (for reading at the position) and IClosable.
//
// Identifiers: IBuffer, IBufferByteAccess, IInputStream and IRandomAccessStream carry the usual
// public identifiers of these interfaces. The method lists are cut down to what this code base
// uses, so the slot numbers below are the contract, not those of any other definition.
//
// Thread safety: a buffer is used by one party at a time; handing it over (as the result of a
// read operation, say) is the synchronisation point. Streams may be called from any thread.
#pragma once

#include <cstdint>

#include "orvelle/guid.h"
#include "orvelle/hresult.h"
#include "orvelle/unknown.h"
#include "platform/async.h"

// Access outside the valid range (reading more bytes than are loaded, for example).
constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000B);

// A block of bytes: Capacity bytes of storage, the first Length of which hold data.
struct IBuffer : IInspectable {
  static constexpr GUID iid = {
      0x905A0FE0, 0xBC53, 0x11DF, {0x8C, 0x49, 0x00, 0x1E, 0x4F, 0xC6, 0x86, 0xDA}};

  // Slot 6. The size of the storage, fixed when the buffer is made.
  virtual HRESULT get_Capacity(uint32_t* value) noexcept = 0;
  // Slot 7. The number of valid bytes, from the start of the storage.
  virtual HRESULT get_Length(uint32_t* value) noexcept = 0;
  // Slot 8. Sets the number of valid bytes; E_INVALIDARG above Capacity (Length unchanged).
  // The bytes themselves are not touched.
  virtual HRESULT put_Length(uint32_t value) noexcept = 0;

 protected:
  IBuffer() = default;
  ~IBuffer() = default;
};

// The bytes of a buffer. Every buffer of the platform answers to it.
struct IBufferByteAccess : IUnknown {
  static constexpr GUID iid = {
      0x905A0FEF, 0xBC53, 0x11DF, {0x8C, 0x49, 0x00, 0x1E, 0x4F, 0xC6, 0x86, 0xDA}};

  // Slot 3. Stores the address of the first of Capacity bytes in *value. The address stays
  // valid for as long as the caller holds a reference to the buffer. E_POINTER for null.
  virtual HRESULT Buffer(uint8_t** value) noexcept = 0;

 protected:
  IBufferByteAccess() = default;
  ~IBufferByteAccess() = default;
};

// How a read may complete (flags; the values are fixed).
enum class InputStreamOptions : uint32_t {
  // Complete when `count` bytes were read or the stream ended.
  None = 0,
  // Complete as soon as some bytes are available; fewer than `count` before the end is allowed.
  Partial = 1,
  // The stream may read further ahead for later reads; a read still yields at most `count`.
  ReadAhead = 2,
};

// A source of bytes read in order.
struct IInputStream : IInspectable {
  static constexpr GUID iid = {
      0x905A0FE2, 0xBC53, 0x11DF, {0x8C, 0x49, 0x00, 0x1E, 0x4F, 0xC6, 0x86, 0xDA}};

  // Slot 6. Starts reading up to `count` bytes and stores the operation in *operation; the
  // call itself returns at once. `buffer` is the caller's buffer for the bytes, with
  // Capacity >= count; a stream may fill it or return another buffer, so the caller uses the
  // operation's result: a buffer whose first Length bytes are what was read. Length 0 means the
  // stream has ended (or `count` was 0). Progress values are a stream's own byte counts.
  //
  // Arguments a stream can judge at once fail the call (E_POINTER for a null `operation`,
  // E_INVALIDARG for a null `buffer`, RO_E_CLOSED after Close); failures of the read itself
  // end the operation in Error with their HRESULT. A caller starts the next read only once the
  // previous one has ended. Cancel ends a pending read as Canceled; a stream with a position
  // does not move it for a failed read or one the cancel stopped (a cancel that arrives once
  // the bytes are read is still reported, and the bytes are then dropped).
  virtual HRESULT ReadAsync(
      IBuffer* buffer, uint32_t count, InputStreamOptions options,
      IAsyncOperationWithProgress<IBuffer*, uint32_t>** operation) noexcept = 0;

 protected:
  IInputStream() = default;
  ~IInputStream() = default;
};

// A stream with a size and a position, such as an open file. Reads (through the object's
// IInputStream) start at the position and move it past the bytes read; Close (IClosable) ends
// the stream and fails every later call with RO_E_CLOSED.
struct IRandomAccessStream : IInspectable {
  static constexpr GUID iid = {
      0x905A0FE1, 0xBC53, 0x11DF, {0x8C, 0x49, 0x00, 0x1E, 0x4F, 0xC6, 0x86, 0xDA}};

  // Slot 6. The current size in bytes (a file's size as it is now, not when it was opened).
  virtual HRESULT get_Size(uint64_t* value) noexcept = 0;
  // Slot 7. Truncates or extends the stream; a read-only stream refuses with E_ACCESSDENIED.
  virtual HRESULT put_Size(uint64_t value) noexcept = 0;
  // Slot 8. The offset at which the next read starts.
  virtual HRESULT get_Position(uint64_t* value) noexcept = 0;
  // Slot 9. Moves the position. Any position up to INT64_MAX is accepted, also past the end
  // (reads there yield no bytes); a larger one fails with E_INVALIDARG.
  virtual HRESULT Seek(uint64_t position) noexcept = 0;

 protected:
  IRandomAccessStream() = default;
  ~IRandomAccessStream() = default;
};
