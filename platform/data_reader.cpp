/*
 * Buffers stream data in two halves that meet in a queue of chunks: LoadAsync starts one stream
 * read, whose completion in loaded() appends the filled buffer, and ReadBytes copies out from the
 * front. loading_ is claimed before the read starts and given back when it ends or fails to start,
 * so loads do not overlap. The mutex guards this state but is released before a stream or
 * operation is called, since such a call can come back into the reader.
 */
#include "platform/data_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/buffer.h"
#include "platform/delegate.h"

namespace orvelle {

namespace {
using read_operation = IAsyncOperationWithProgress<IBuffer*, uint32_t>;
using read_completed = AsyncOperationWithProgressCompletedHandler<IBuffer*, uint32_t>;
}  // namespace

HRESULT DataReader::CreateDataReader(IInputStream* stream, IDataReader** reader) noexcept try {
  if (!reader) return E_POINTER;
  *reader = nullptr;
  *reader = CreateDataReader(stream).detach();
  return S_OK;
} catch (...) {
  return to_hresult();
}

com_ptr<IDataReader> DataReader::CreateDataReader(IInputStream* stream) {
  return make<DataReader>(stream);
}

DataReader::DataReader(IInputStream* stream) : stream_(stream) {
  if (!stream) throw hresult_error(E_INVALIDARG);
}

HRESULT DataReader::get_UnconsumedBufferLength(uint32_t* value) noexcept {
  if (!value) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_);
  if (!stream_) return RO_E_CLOSED;
  *value = static_cast<uint32_t>(unconsumed_);
  return S_OK;
}

HRESULT DataReader::ReadBytes(uint32_t length, uint8_t* value) noexcept {
  std::lock_guard<std::mutex> lock(m_);
  if (!stream_) return RO_E_CLOSED;
  if (length == 0) return S_OK;
  if (!value) return E_POINTER;
  // Checked before copying, so a refused read consumes nothing. It also keeps the loop from
  // reaching an empty queue, since unconsumed_ equals the unread bytes of all chunks together.
  if (length > unconsumed_) return E_BOUNDS;
  uint32_t copied = 0;
  // With chunks of 3 and 5 unread bytes, a read of 6 takes 3 and drops the first chunk, then takes
  // 3 from the second, leaving 2 there and unconsumed_ at 2.
  while (copied < length) {
    chunk& c = chunks_.front();
    const uint32_t n = std::min(length - copied, c.end - c.begin);
    std::memcpy(value + copied, c.bytes + c.begin, n);
    copied += n;
    c.begin += n;
    if (c.begin == c.end) {
      if (c.reusable) spare_ = std::move(c.reusable);
      chunks_.pop_front();
    }
  }
  unconsumed_ -= length;
  return S_OK;
}

uint32_t DataReader::request_size(IInputStream* stream, uint32_t count) {
  // A count the reader's kept buffer can take is asked as it is: the size would cost a query
  // of the file (fstat) on every load of a reader that loads piece after piece.
  if (count <= kept_buffer_limit) return count;
  com_ptr<IRandomAccessStream> sized = com_ptr<IInputStream>(stream).try_as<IRandomAccessStream>();
  uint64_t size = 0, position = 0;
  if (!sized || FAILED(sized->get_Size(&size)) || FAILED(sized->get_Position(&position)))
    return count;  // the read itself tells what is wrong
  // A position at or past the end gives 0 instead of a wrapped difference, and LoadAsync then
  // completes without a read. 8 MiB asked at position 7 MiB of a 10 MiB stream becomes 3 MiB.
  return static_cast<uint32_t>(std::min<uint64_t>(count, size > position ? size - position : 0));
}

HRESULT DataReader::LoadAsync(uint32_t count, IAsyncOperation<uint32_t>** operation) noexcept try {
  if (!operation) return E_POINTER;
  *operation = nullptr;
  com_ptr<IInputStream> stream;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!stream_) return RO_E_CLOSED;
    if (loading_) return E_ILLEGAL_METHOD_CALL;
    if (unconsumed_ + count > UINT32_MAX) return E_BOUNDS;
    // Set under the same lock as the check, so two racing calls cannot both pass; a later exit
    // that leaves no read running must clear it.
    loading_ = true;
    stream = stream_;
  }
  try {
    com_ptr<async_operation<IAsyncOperation<uint32_t>>> load =
        make<async_operation<IAsyncOperation<uint32_t>>>();
    const uint32_t request = count == 0 ? 0 : request_size(stream.get(), count);
    if (request == 0) {
      {
        std::lock_guard<std::mutex> lock(m_);
        loading_ = false;
      }
      load->complete(0u);
      *operation = com_ptr<IAsyncOperation<uint32_t>>(load).detach();
      return S_OK;
    }

    com_ptr<ByteBuffer> own;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (spare_ && spare_->capacity() >= request) own = std::move(spare_);
    }
    if (own)
      check_hresult(own->put_Length(0));
    else
      own = make<ByteBuffer>(request);
    com_ptr<IBuffer> buffer = own;
    com_ptr<read_operation> read;
    check_hresult(stream->ReadAsync(buffer.get(), request, InputStreamOptions::None, read.put()));
    com_ptr<IAsyncInfo> read_info = read.as<IAsyncInfo>();
    bool closed;
    {
      std::lock_guard<std::mutex> lock(m_);
      // Close may have run since stream_ was copied and found no read to cancel. pending_read_ is
      // stored before put_Completed because the completion clears it.
      closed = !stream_;
      if (!closed) pending_read_ = read_info;
    }
    if (closed) read_info->Cancel();  // Close came in while the read was being started
    load->token().register_callback([read_info] { read_info->Cancel(); });
    com_ptr<DataReader> self = get_strong();
    com_ptr<read_completed> handler =
        make_delegate<read_completed>([self, load, own](read_operation* done, AsyncStatus status) {
          self->loaded(done, status, load.get(), own);
        });
    const HRESULT hr = read->put_Completed(handler.get());
    if (FAILED(hr)) {
      read_info->Cancel();
      // The throw leaves this scope and so unlocks m_ before the catch block below locks it again
      // to clear loading_.
      std::lock_guard<std::mutex> lock(m_);
      pending_read_ = nullptr;
      throw_hresult(hr);
    }
    *operation = com_ptr<IAsyncOperation<uint32_t>>(load).detach();
    return S_OK;
  } catch (...) {
    std::lock_guard<std::mutex> lock(m_);
    loading_ = false;
    throw;
  }
} catch (...) {
  return to_hresult();
}

void DataReader::loaded(read_operation* read, AsyncStatus status,
                        async_operation<IAsyncOperation<uint32_t>>* load,
                        const com_ptr<ByteBuffer>& own) {
  HRESULT error = S_OK;
  com_ptr<IBuffer> result;
  uint32_t length = 0;
  const uint8_t* bytes = nullptr;
  if (status == AsyncStatus::Completed) {
    // A failure here is recorded, not passed on: leaving early would never end the load and would
    // keep loading_ set.
    try {
      check_hresult(read->GetResults(result.put()));
      if (!result) throw_hresult(E_POINTER);  // a stream must yield a buffer
      length = buffer_length(result.get());
      if (length > 0) bytes = buffer_bytes(result.get());
    } catch (...) {
      error = to_hresult();
    }
  } else if (status == AsyncStatus::Error) {
    com_ptr<read_operation> op(read);
    com_ptr<IAsyncInfo> info = op.try_as<IAsyncInfo>();
    // An Error status without a failing code becomes E_FAIL; as S_OK it would end the load with 0
    // bytes, which reads as the end of the stream.
    if (!info || FAILED(info->get_ErrorCode(&error)) || SUCCEEDED(error)) error = E_FAIL;
  }

  bool closed;
  {
    std::lock_guard<std::mutex> lock(m_);
    loading_ = false;
    pending_read_ = nullptr;
    closed = !stream_;
    if (!closed && status == AsyncStatus::Completed && SUCCEEDED(error)) {
      if (unconsumed_ + length > UINT32_MAX) {
        error = E_BOUNDS;  // the stream gave more than was asked for
      } else if (length > 0) {
        // The reader's own buffer is used again once read out, unless it is large.
        const bool reuse = result.get() == static_cast<IBuffer*>(own.get()) &&
                           own->capacity() <= kept_buffer_limit;
        // The chunk holds the result because bytes points into it. Empty results are not queued,
        // so the front chunk has at least one unread byte.
        chunks_.push_back(chunk{result, bytes, 0, length, reuse ? own : nullptr});
        unconsumed_ += length;
      }
    }
  }
  // Closing is tested first, so a read that Close cancelled reports RO_E_CLOSED rather than
  // Canceled. The lock is free by now, so a completion handler can call the reader again.
  if (closed)
    load->fail(RO_E_CLOSED);
  else if (status == AsyncStatus::Canceled)
    load->complete_canceled();
  else if (FAILED(error))
    load->fail(error);
  else
    load->complete(length);
}

HRESULT DataReader::Close() noexcept {
  if (!begin_close()) return S_OK;
  com_ptr<IInputStream> stream;
  com_ptr<IAsyncInfo> pending;
  std::deque<chunk> chunks;
  com_ptr<ByteBuffer> spare;
  {
    std::lock_guard<std::mutex> lock(m_);
    stream = std::move(stream_);
    pending = std::move(pending_read_);
    chunks.swap(chunks_);
    spare = std::move(spare_);
    unconsumed_ = 0;
  }
  // Called after unlocking, since cancelling may run loaded() on this thread, and that locks m_.
  if (pending) pending->Cancel();
  return S_OK;
}

}  // namespace orvelle
