#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IKelUploadTask.h"
#include "KelFileStream.h"
#include "KelHttpRequestFactory.h"
#include "KelLockFactory.h"
#include "KelUploadCallback.h"
#include "KelUploadConfig.h"
#include "KelUploadFileInfo.h"
#include "KelUploadTask.h"
#include "orvelle/OrvelleKel.h"
#include "platform/implements.h"

namespace OrvelleKel {

// The runtime class "OrvelleKel.KelFileUploadTask": one resumable upload of one local file. It
// builds the services the engine needs (configuration, file stream and description, HTTP
// transport, locks, the progress bridge), owns them for its lifetime, hands them to one engine
// task and maps the engine's result onto the status the application sees. The contract of each
// method is on __IKelFileUploadTaskPublicNonVirtuals.
//
// Threads: Upload runs on the caller's thread, one call at a time (a second concurrent Upload
// is refused with E_ILLEGAL_METHOD_CALL). Cancel and Close may come from any thread. Close
// while an Upload runs cancels it, waits for it to return and only then releases the services;
// called from inside the upload (a progress callback), it cancels and leaves the release to
// the end of that Upload.
class KelFileUploadTask final
    : public orvelle::implements<KelFileUploadTask, __IKelFileUploadTaskPublicNonVirtuals,
                                 IKelUploadFailureInfo, IClosable> {
 public:
  static constexpr const char16_t* runtime_class_name = RuntimeClass_OrvelleKel_KelFileUploadTask;

  // Raises hresult_error(E_INVALIDARG) for a path or record text holding an unpaired surrogate.
  KelFileUploadTask(HSTRING filePath, const KelUploadRecord& record,
                    IKelUploadProgressCallback* callback);

  // E_INVALIDARG, before any request, for a token holding CR, LF or NUL.
  HRESULT Upload(KelUploadRecord* result, int32_t* status) noexcept override;
  HRESULT Cancel() noexcept override;
  HRESULT GetLastFailureText(HSTRING* text) noexcept override;
  HRESULT GetLastHttpStatus(int32_t* status) noexcept override;
  HRESULT GetLastTransportValue(int32_t* value) noexcept override;
  // Releases the engine task and the services, in that order; the first call only.
  HRESULT Close() noexcept override;

 private:
  void ReleaseServices() noexcept;
  void EndUpload() noexcept;

  std::unique_ptr<kel_upload::KelUploadTask> engineTask_;
  std::unique_ptr<KelUploadConfig> config_;
  std::unique_ptr<KelFileStream> fileStream_;
  std::unique_ptr<KelUploadFileInfo> fileInfo_;
  std::unique_ptr<KelHttpRequestFactory> requestFactory_;
  std::unique_ptr<KelLockFactory> lockFactory_;
  std::unique_ptr<KelUploadCallback> callback_;

  // The closed state and the running Upload, so that Close never frees what an Upload uses.
  std::mutex m_;
  std::condition_variable idle_;
  bool uploading_ = false;           // guarded by m_
  std::thread::id uploadThread_;     // guarded by m_
  bool releaseAfterUpload_ = false;  // guarded by m_

  // What the last Upload failed on, kept apart from the engine so that another thread may
  // read it while an Upload runs.
  std::mutex failureMutex_;
  std::string failureText_;       // guarded by failureMutex_; "" after a success
  int32_t failureStatus_ = 0;     // guarded by failureMutex_
  int32_t failureTransport_ = 0;  // guarded by failureMutex_
};

}  // namespace OrvelleKel
