// DataWriter: collects bytes in memory and hands them over as one buffer.
//
//   com_ptr<DataWriter> writer = make<DataWriter>();
//   check_hresult(writer->WriteBytes(n, bytes));
//   com_ptr<IBuffer> buffer;
//   check_hresult(writer->DetachBuffer(buffer.put()));   // Length n; the writer is empty again
//
// The collected bytes move into the detached buffer without a copy. A writer holds at most
// 4 GiB - 1 bytes. Methods may be called from any thread; after Close they fail with
// RO_E_CLOSED.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "orvelle/closable.h"
#include "platform/implements.h"
#include "platform/storage_streams.h"

// Collects bytes to be handed over as a buffer.
// The identifier is the usual public one of this interface; its methods are cut down to what
// this code base uses, so the slots below are the contract.
struct IDataWriter : IInspectable {
  static constexpr GUID iid = {
      0x64B89265, 0xD341, 0x4922, {0xB3, 0x8A, 0xDD, 0x4A, 0xF8, 0x80, 0x8C, 0x4E}};

  // Slot 6. How many bytes are collected.
  virtual HRESULT get_UnstoredBufferLength(uint32_t* value) noexcept = 0;
  // Slot 7. Appends a copy of `length` bytes from `value` (the caller's, read only during the
  // call). E_POINTER for a null `value` with a non-zero length; E_BOUNDS, appending nothing,
  // when the total would pass 4 GiB - 1.
  virtual HRESULT WriteBytes(uint32_t length, const uint8_t* value) noexcept = 0;
  // Slot 8. Hands the collected bytes over as a new buffer whose Capacity and Length are their
  // count (an empty buffer when there are none); the writer starts empty again.
  virtual HRESULT DetachBuffer(IBuffer** buffer) noexcept = 0;

 protected:
  IDataWriter() = default;
  ~IDataWriter() = default;
};

namespace orvelle {

class DataWriter final : public implements<DataWriter, IDataWriter, IClosable> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Storage.DataWriter";

  DataWriter() = default;

  HRESULT get_UnstoredBufferLength(uint32_t* value) noexcept override;
  HRESULT WriteBytes(uint32_t length, const uint8_t* value) noexcept override;
  HRESULT DetachBuffer(IBuffer** buffer) noexcept override;
  HRESULT Close() noexcept override;

 private:
  std::mutex m_;
  std::vector<uint8_t> bytes_;
};

}  // namespace orvelle
