// FileRandomAccessStream: a read-only IRandomAccessStream over an open regular file, as
// StorageFile::OpenReadAsync yields it.
//
// Reads (IInputStream::ReadAsync) run on the pool: each reads at the position into the
// caller's buffer, which is also the operation's result, and then moves the position past the
// bytes read. A read asked for on a pool worker runs on that worker before ReadAsync returns
// (the operation is then complete), since the worker would only wait for another one. Size is the
// file's size at the moment of asking, as an unsigned 64-bit value, so files beyond 4 GiB work
// throughout. Reads are taken one at a time in the order they start; a Seek made while a read runs
// wins over that read's move of the position. A failed read, and one that a cancel stops (checked
// between steps of 4 MiB and once more at the end), leaves the position where it was; the buffer's
// bytes are then unspecified.
//
// Close ends the stream: later calls fail with RO_E_CLOSED, and a read still running finishes
// on the file it started with (the descriptor is closed when the last read is done, so it is
// never reused underneath one).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "orvelle/closable.h"
#include "platform/async_operation.h"
#include "platform/implements.h"
#include "platform/posix_file.h"
#include "platform/storage_streams.h"

namespace orvelle {

class FileRandomAccessStream final
    : public implements<FileRandomAccessStream, IRandomAccessStream, IInputStream, IClosable> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Storage.FileRandomAccessStream";

  explicit FileRandomAccessStream(posix_file file);

  // IRandomAccessStream
  HRESULT get_Size(uint64_t* value) noexcept override;
  HRESULT put_Size(uint64_t value) noexcept override;
  HRESULT get_Position(uint64_t* value) noexcept override;
  HRESULT Seek(uint64_t position) noexcept override;
  // IInputStream
  HRESULT ReadAsync(IBuffer* buffer, uint32_t count, InputStreamOptions options,
                    IAsyncOperationWithProgress<IBuffer*, uint32_t>** operation) noexcept override;
  // IClosable
  HRESULT Close() noexcept override;

 private:
  com_ptr<IBuffer> read(com_ptr<IBuffer> buffer, uint8_t* bytes, uint32_t count,
                        InputStreamOptions options, const progress_reporter<uint32_t>& progress,
                        const cancellation_token& cancel);
  std::shared_ptr<const posix_file> open_file() const;

  std::mutex read_m_;  // one read at a time; never held while state_m_ is wanted elsewhere
  mutable std::mutex state_m_;
  std::shared_ptr<const posix_file> file_;  // null once closed
  uint64_t position_ = 0;
  uint64_t seeks_ = 0;  // counts Seek calls, so a read can tell whether one intervened
};

}  // namespace orvelle
