#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "IKelUploadStream.h"
#include "orvelle/OrvelleKel.h"
#include "orvelle/closable.h"
#include "platform/async_operation.h"
#include "platform/implements.h"
#include "platform/storage_streams.h"

namespace OrvelleKel {

// The runtime class "OrvelleKel.KelUploadInputStream": a request body pulled by the HTTP stack
// out of an engine stream. Each ReadAsync yields, on a pool worker, up to `count` bytes of the
// source, read straight into the caller's buffer when it has room for `count` (otherwise into
// a new one), without a copy; an empty buffer ends the body. A
// source read that fails (a negative value) fails the read operation, so the transport aborts
// the exchange instead of ending the body early and letting the service take a short part for
// a whole one. Reading ahead of the sending is the transport's business: it starts the next
// read while it sends the last one's bytes.
//
// Made only by the HTTP transport, which sets the source right after construction. The source
// is not owned: it must stay alive until Close, which waits for any source read in progress,
// so that the source can be destroyed as soon as Close has returned. The caller starts a read
// only after the previous one has completed.
class KelUploadInputStream final
    : public orvelle::implements<KelUploadInputStream, __IKelUploadInputStreamPublicNonVirtuals,
                                 IInputStream, IClosable> {
 public:
  static constexpr const char16_t* runtime_class_name =
      RuntimeClass_OrvelleKel_KelUploadInputStream;
  // What a failed source read ends the read operation with.
  static constexpr HRESULT kSourceReadFailed = HRESULT_FROM_WIN32(30);  // ERROR_READ_FAULT

  KelUploadInputStream() = default;

  void SetSource(kel_upload::IKelUploadStream* source) noexcept;

  // RO_E_CLOSED after Close, E_INVALIDARG for a null `buffer` (`options` is ignored),
  // E_POINTER for a null `operation` or without a source. The operation's progress is 0 when a
  // read starts and then the number of bytes it yields. The caller must not touch `buffer`
  // until the operation has ended.
  HRESULT ReadAsync(IBuffer* buffer, uint32_t count, InputStreamOptions options,
                    IAsyncOperationWithProgress<IBuffer*, uint32_t>** operation) noexcept override;
  // Forgets the source (which is not destroyed) once no read of it is in progress; later reads
  // fail with RO_E_CLOSED. Must not be called from inside a source read.
  HRESULT Close() noexcept override;

 private:
  // Reads into `target`, or into a new buffer when it is null.
  orvelle::com_ptr<IBuffer> ReadFromSource(uint32_t count, orvelle::com_ptr<IBuffer> target,
                                           const orvelle::progress_reporter<uint32_t>& progress);

  std::mutex m_;
  std::condition_variable readDone_;
  kel_upload::IKelUploadStream* source_ = nullptr;  // guarded by m_
  bool reading_ = false;                            // a read uses the source; guarded by m_
};

}  // namespace OrvelleKel
