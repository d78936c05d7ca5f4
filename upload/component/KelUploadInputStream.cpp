#include "KelUploadInputStream.h"

#include <algorithm>
#include <new>

#include "platform/buffer.h"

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
  // The caller's buffer takes the bytes when it has the room: no allocation and no copy per
  // read, and the memory of a transfer stays the few buffers its reader keeps.
  orvelle::com_ptr<IBuffer> target;
  if (orvelle::buffer_capacity(buffer) >= count) target = orvelle::com_ptr<IBuffer>(buffer);
  orvelle::com_ptr<IAsyncOperationWithProgress<IBuffer*, uint32_t>> op =
      orvelle::create_async<IAsyncOperationWithProgress<IBuffer*, uint32_t>>(
          [self, count, target](orvelle::progress_reporter<uint32_t> progress,
                                orvelle::cancellation_token) {
            return self->ReadFromSource(count, target, progress);
          });
  *operation = op.detach();
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

orvelle::com_ptr<IBuffer> KelUploadInputStream::ReadFromSource(
    uint32_t count, orvelle::com_ptr<IBuffer> target,
    const orvelle::progress_reporter<uint32_t>& progress) {
  progress.report(0);
  kel_upload::IKelUploadStream* source;
  {
    std::lock_guard<std::mutex> hold(m_);
    source = source_;  // null once Close has come
    if (source == nullptr) orvelle::throw_hresult(E_POINTER);
    reading_ = true;
  }
  struct ReadEnd {
    KelUploadInputStream* self;
    ~ReadEnd() {
      std::lock_guard<std::mutex> hold(self->m_);
      self->reading_ = false;
      self->readDone_.notify_all();
    }
  } end{this};
  if (!target) {
    try {
      target = orvelle::make<orvelle::ByteBuffer>(count);
    } catch (const std::bad_alloc&) {
      // Without the memory the read cannot happen; an empty buffer here would end the body
      // early, so the read fails instead.
      orvelle::throw_hresult(E_OUTOFMEMORY);
    }
  }
  int64_t n = 0;
  if (count != 0) {
    n = source->Read(orvelle::buffer_bytes(target.get()), count);
    if (n < 0 || n > count) orvelle::throw_hresult(kSourceReadFailed);
    if (n > 0) progress.report(static_cast<uint32_t>(n));
  }
  orvelle::check_hresult(target->put_Length(static_cast<uint32_t>(n)));
  return target;
}

HRESULT KelUploadInputStream::Close() noexcept {
  if (!begin_close()) return S_OK;
  std::unique_lock<std::mutex> hold(m_);
  readDone_.wait(hold, [this] { return !reading_; });
  source_ = nullptr;
  return S_OK;
}

}  // namespace OrvelleKel
