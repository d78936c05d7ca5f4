// DataReader: loads bytes from an input stream into its own store and hands them out.
//
//   com_ptr<IDataReader> reader = DataReader::CreateDataReader(stream.as<IInputStream>().get());
//   com_ptr<IAsyncOperation<uint32_t>> load;
//   check_hresult(reader->LoadAsync(count, load.put()));
//   uint32_t n = create_task(load).get();          // fewer than count at the end of the stream
//   check_hresult(reader->ReadBytes(n, destination));
//
// LoadAsync makes one read of the stream (InputStreamOptions::None, so the stream waits for
// `count` bytes or its end) and adds what arrives to the loaded bytes; ReadBytes consumes them
// in order. Only one load may be pending at a time. The reader reads the stream from wherever
// the stream's own position is; it keeps no position of its own. Loads of more than 1 MiB from
// a stream with a size (IRandomAccessStream) ask for no more than the bytes left before its
// end, so a large count costs no memory beyond the file.
//
// Cancel on a pending load cancels the stream's read; the load ends Canceled. Bytes that had
// already arrived stay loaded. Close cancels a pending load, drops the loaded bytes and lets go
// of the stream without closing it (its owner closes it); afterwards every method fails with
// RO_E_CLOSED. Methods may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "orvelle/closable.h"
#include "platform/async.h"
#include "platform/async_operation.h"
#include "platform/buffer.h"
#include "platform/implements.h"
#include "platform/storage_streams.h"

// Reads loaded bytes of an input stream.
// The identifier is the usual public one of this interface; its methods are cut down to what
// this code base uses, so the slots below are the contract.
struct IDataReader : IInspectable {
  static constexpr GUID iid = {
      0xE2B50029, 0xB4C1, 0x4314, {0xA4, 0xB8, 0xFB, 0x81, 0x3A, 0x2F, 0x27, 0x5E}};

  // Slot 6. How many loaded bytes are not yet read.
  virtual HRESULT get_UnconsumedBufferLength(uint32_t* value) noexcept = 0;
  // Slot 7. Copies the next `length` loaded bytes to `value` (an array of `length` bytes owned
  // by the caller) and consumes them. E_BOUNDS, consuming nothing, when fewer are loaded;
  // E_POINTER for a null `value` with a non-zero length.
  virtual HRESULT ReadBytes(uint32_t length, uint8_t* value) noexcept = 0;
  // Slot 8. Starts loading up to `count` more bytes; the operation yields how many arrived
  // (0 at the end of the stream), or fails with the stream's error. E_ILLEGAL_METHOD_CALL
  // while another load is pending; E_BOUNDS when the bytes loaded would pass 4 GiB.
  virtual HRESULT LoadAsync(uint32_t count, IAsyncOperation<uint32_t>** operation) noexcept = 0;

 protected:
  IDataReader() = default;
  ~IDataReader() = default;
};

namespace orvelle {

class DataReader final : public implements<DataReader, IDataReader, IClosable> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Storage.DataReader";

  // A reader over `stream` (E_INVALIDARG for null).
  static HRESULT CreateDataReader(IInputStream* stream, IDataReader** reader) noexcept;
  // The same, raising what the ABI form returns.
  static com_ptr<IDataReader> CreateDataReader(IInputStream* stream);

  explicit DataReader(IInputStream* stream);

  HRESULT get_UnconsumedBufferLength(uint32_t* value) noexcept override;
  HRESULT ReadBytes(uint32_t length, uint8_t* value) noexcept override;
  HRESULT LoadAsync(uint32_t count, IAsyncOperation<uint32_t>** operation) noexcept override;
  HRESULT Close() noexcept override;

 private:
  // One stretch of loaded bytes: a buffer a read returned, of which [begin, end) is unread.
  struct chunk {
    com_ptr<IBuffer> buffer;
    const uint8_t* bytes;
    uint32_t begin;
    uint32_t end;
    com_ptr<ByteBuffer> reusable;  // the reader's own load buffer, once its bytes are read
  };

  // Load buffers up to this size are kept for the next load once read out: a reader that
  // loads piece after piece then reads into the same memory instead of fresh pages each time.
  static constexpr uint32_t kept_buffer_limit = 1u << 20;

  static uint32_t request_size(IInputStream* stream, uint32_t count);
  void loaded(IAsyncOperationWithProgress<IBuffer*, uint32_t>* read, AsyncStatus status,
              async_operation<IAsyncOperation<uint32_t>>* load, const com_ptr<ByteBuffer>& own);

  std::mutex m_;
  com_ptr<IInputStream> stream_;  // null once closed
  std::deque<chunk> chunks_;
  uint64_t unconsumed_ = 0;
  bool loading_ = false;
  com_ptr<IAsyncInfo> pending_read_;  // the stream's read of the load in progress
  com_ptr<ByteBuffer> spare_;         // a read-out load buffer for the next load
};

}  // namespace orvelle
