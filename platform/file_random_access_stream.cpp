/*
 * Reads a file at a position the stream keeps itself, passing explicit offsets to the file. A read
 * copies the file reference, position and seek count under state_m_, does its I/O without that
 * lock, and takes it again to move the position. read_m_ is held for the whole read and is taken
 * before state_m_, so reads queue up while Seek, get_Position and Close need not wait for I/O.
 */
#include "platform/file_random_access_stream.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/async_operation.h"
#include "platform/buffer.h"

namespace orvelle {

namespace {
// A long read is made in steps of this size, so a cancel is noticed between them.
constexpr uint32_t read_step = 4u << 20;
}  // namespace

FileRandomAccessStream::FileRandomAccessStream(posix_file file)
    : file_(std::make_shared<const posix_file>(std::move(file))) {}

// The returned reference keeps the file open for the caller even if Close runs meanwhile.
std::shared_ptr<const posix_file> FileRandomAccessStream::open_file() const {
  std::lock_guard<std::mutex> lock(state_m_);
  if (!file_) throw hresult_error(RO_E_CLOSED);
  return file_;
}

HRESULT FileRandomAccessStream::get_Size(uint64_t* value) noexcept try {
  if (!value) return E_POINTER;
  *value = open_file()->size();
  return S_OK;
} catch (...) {
  return to_hresult();
}

HRESULT FileRandomAccessStream::put_Size(uint64_t) noexcept try {
  // Called only for its throw, so a closed stream reports RO_E_CLOSED rather than E_ACCESSDENIED.
  open_file();
  return E_ACCESSDENIED;  // opened for reading only
} catch (...) {
  return to_hresult();
}

HRESULT FileRandomAccessStream::get_Position(uint64_t* value) noexcept {
  if (!value) return E_POINTER;
  std::lock_guard<std::mutex> lock(state_m_);
  if (!file_) return RO_E_CLOSED;
  *value = position_;
  return S_OK;
}

HRESULT FileRandomAccessStream::Seek(uint64_t position) noexcept {
  std::lock_guard<std::mutex> lock(state_m_);
  if (!file_) return RO_E_CLOSED;
  if (position > static_cast<uint64_t>(INT64_MAX)) return E_INVALIDARG;
  position_ = position;
  // Counted even when the position stays the same, because comparing positions could not show a
  // read that such a Seek took place.
  ++seeks_;
  return S_OK;
}

HRESULT FileRandomAccessStream::ReadAsync(
    IBuffer* buffer, uint32_t count, InputStreamOptions options,
    IAsyncOperationWithProgress<IBuffer*, uint32_t>** operation) noexcept try {
  if (!operation) return E_POINTER;
  *operation = nullptr;
  open_file();
  if (!buffer) return E_INVALIDARG;
  // read() writes up to count bytes through a raw pointer without checking again, so the capacity
  // must be settled here. The target reference captured below keeps that memory alive.
  if (buffer_capacity(buffer) < count) return E_INVALIDARG;
  uint8_t* bytes = buffer_bytes(buffer);
  com_ptr<FileRandomAccessStream> self = get_strong();
  com_ptr<IBuffer> target(buffer);
  auto work = [self, target, bytes, count, options](progress_reporter<uint32_t> progress,
                                                    cancellation_token cancel) {
    return self->read(target, bytes, count, options, progress, cancel);
  };
  using operation_type = IAsyncOperationWithProgress<IBuffer*, uint32_t>;
  if (on_pool_thread()) {
    // A pool worker that asks for a read would only wait while another worker makes it (two
    // thread switches per read): the read runs here, and the operation comes back complete.
    com_ptr<async_operation<operation_type>> op = make<async_operation<operation_type>>();
    op->run(work);
    *operation = com_ptr<operation_type>(op).detach();
    return S_OK;
  }
  *operation = create_async<operation_type>(std::move(work)).detach();
  return S_OK;
} catch (...) {
  return to_hresult();
}

com_ptr<IBuffer> FileRandomAccessStream::read(com_ptr<IBuffer> buffer, uint8_t* bytes,
                                              uint32_t count, InputStreamOptions options,
                                              const progress_reporter<uint32_t>& progress,
                                              const cancellation_token& cancel) {
  std::lock_guard<std::mutex> one_at_a_time(read_m_);
  std::shared_ptr<const posix_file> file;
  uint64_t start, seeks;
  {
    std::lock_guard<std::mutex> lock(state_m_);
    if (!file_) throw hresult_error(RO_E_CLOSED);
    file = file_;
    start = position_;
    seeks = seeks_;
  }
  const bool partial =
      (static_cast<uint32_t>(options) & static_cast<uint32_t>(InputStreamOptions::Partial)) != 0;
  uint32_t done = 0;
  // A full read of 10 MiB asks for 4, 4 and 2 MiB; a short step just leads to another one. A
  // partial read stops after its first step that yields bytes, so it gives at most 4 MiB.
  while (done < count) {
    if (cancel.is_canceled()) throw hresult_canceled();
    const uint32_t step = std::min(count - done, read_step);
    const size_t n = file->read_at(start + done, bytes + done, step);
    if (n == 0) break;  // end of file
    done += static_cast<uint32_t>(n);
    progress.report(done);
    if (partial) break;  // some bytes are what a partial read waits for
  }
  if (cancel.is_canceled()) throw hresult_canceled();
  // Set before the position moves, so a failure here leaves the position alone. At the end of the
  // file the length is 0 and the read still succeeds.
  check_hresult(buffer->put_Length(done));
  {
    std::lock_guard<std::mutex> lock(state_m_);
    // A read of 50 bytes from 100 moves the position to 150, but if Seek(20) came in meanwhile the
    // counts differ and it stays at 20.
    if (seeks_ == seeks) position_ = start + done;
  }
  return buffer;
}

HRESULT FileRandomAccessStream::Close() noexcept {
  if (!begin_close()) return S_OK;
  // Declared outside the locked block, so if this is the last reference the file is released after
  // state_m_ is unlocked.
  std::shared_ptr<const posix_file> file;
  {
    std::lock_guard<std::mutex> lock(state_m_);
    file = std::move(file_);
  }
  return S_OK;  // the descriptor closes with the last holder, this one or a running read
}

}  // namespace orvelle
