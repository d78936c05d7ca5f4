#include "KelUploadInputStream.h"

#include <algorithm>
#include <new>

#include "platform/data_writer.h"
#include "platform/thread_pool.h"

namespace OrvelleKel {

void KelUploadInputStream::SetSource(kel_upload::IKelUploadStream* source) noexcept {
  std::lock_guard<std::mutex> hold(m_);
  source_ = source;
}

HRESULT KelUploadInputStream::ReadAsync(
    IBuffer* buffer, uint32_t count, InputStreamOptions /*options*/,
    IAsyncOperationWithProgress<IBuffer*, uint32_t>** operation) noexcept try {
  if (operation == nullptr) return E_POINTER;
  *operation = nullptr;
  check_closed();
  if (buffer == nullptr) throw std::invalid_argument("buffer");
  {
    std::lock_guard<std::mutex> hold(m_);
    if (source_ == nullptr) return E_POINTER;
  }

  orvelle::com_ptr<KelUploadInputStream> self = get_strong();
  orvelle::com_ptr<IAsyncOperationWithProgress<IBuffer*, uint32_t>> op =
      orvelle::create_async<IAsyncOperationWithProgress<IBuffer*, uint32_t>>(
          [self, count](orvelle::progress_reporter<uint32_t> progress,
                        orvelle::cancellation_token) {
            return self->ReadFromSource(count, progress);
          });
  *operation = op.detach();
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

orvelle::com_ptr<IBuffer> KelUploadInputStream::ReadFromSource(
    uint32_t count, const orvelle::progress_reporter<uint32_t>& progress) {
  progress.report(0);
  orvelle::com_ptr<orvelle::DataWriter> writer = orvelle::make<orvelle::DataWriter>();
  std::unique_lock<std::mutex> hold(m_);
  // A read made ahead finishes first; Close may have come meanwhile, so the source is taken
  // only after the wait.
  readDone_.wait(hold, [this] { return !aheadRunning_; });
  kel_upload::IKelUploadStream* source = source_;
  if (source == nullptr) orvelle::throw_hresult(E_POINTER);

  if (count != 0) {
    if (ahead_) {
      // Bytes read ahead come first; a failure there fails this read.
      if (ahead_->length < 0) orvelle::throw_hresult(kSourceReadFailed);
      const int64_t n = std::min<int64_t>(count, ahead_->length - ahead_->used);
      if (n > 0) {
        progress.report(static_cast<uint32_t>(n));
        orvelle::check_hresult(
            writer->WriteBytes(static_cast<uint32_t>(n), ahead_->bytes.get() + ahead_->used));
        ahead_->used += n;
      }
      if (ahead_->used >= ahead_->length) {
        const bool ended = ahead_->length == 0;
        ahead_.reset();
        if (!ended) StartReadAhead(count);
      }
    } else {
      reading_ = true;
      hold.unlock();
      struct ReadEnd {
        KelUploadInputStream* self;
        ~ReadEnd() {
          std::lock_guard<std::mutex> hold(self->m_);
          self->reading_ = false;
          self->readDone_.notify_all();
        }
      };
      int64_t n = 0;
      {
        ReadEnd end{this};
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[count]);
        // Without the memory the read cannot happen; an empty buffer here would end the body
        // early, so the read fails instead.
        if (!block) orvelle::throw_hresult(E_OUTOFMEMORY);
        n = source->Read(block.get(), count);
        if (n < 0) orvelle::throw_hresult(kSourceReadFailed);
        if (n > 0) {
          progress.report(static_cast<uint32_t>(n));
          orvelle::check_hresult(writer->WriteBytes(static_cast<uint32_t>(n), block.get()));
        }
      }
      hold.lock();
      if (n > 0) StartReadAhead(count);
    }
  }
  hold.unlock();
  orvelle::com_ptr<IBuffer> out;
  orvelle::check_hresult(writer->DetachBuffer(out.put()));
  return out;
}

void KelUploadInputStream::StartReadAhead(uint32_t count) {
  kel_upload::IKelUploadStream* source = source_;
  if (source == nullptr || is_closed()) return;
  aheadRunning_ = true;
  orvelle::com_ptr<KelUploadInputStream> self = get_strong();
  try {
    orvelle::submit_work([self, source, count] {
      std::unique_ptr<Ahead> ahead;
      try {
        ahead = std::make_unique<Ahead>();
        ahead->bytes.reset(new (std::nothrow) uint8_t[count]);
        ahead->length = ahead->bytes ? source->Read(ahead->bytes.get(), count) : -1;
      } catch (...) {
        // Whatever the source did, its position is no longer known: the next read fails.
        if (ahead) ahead->length = -1;
      }
      std::lock_guard<std::mutex> hold(self->m_);
      self->ahead_ = std::move(ahead);  // null when not even the record could be had
      self->aheadRunning_ = false;
      self->readDone_.notify_all();
    });
  } catch (...) {
    // No worker to read ahead on: the next request reads for itself.
    aheadRunning_ = false;
  }
}

HRESULT KelUploadInputStream::Close() noexcept {
  if (!begin_close()) return S_OK;
  std::unique_lock<std::mutex> hold(m_);
  readDone_.wait(hold, [this] { return !reading_ && !aheadRunning_; });
  source_ = nullptr;
  ahead_.reset();
  return S_OK;
}

}  // namespace OrvelleKel
