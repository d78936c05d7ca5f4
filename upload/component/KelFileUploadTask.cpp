#include "KelFileUploadTask.h"

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "KelText.h"
#include "KelUploadInfoKey.h"
#include "KelUploadStatusMap.h"
#include "KelUploadTask.h"

namespace OrvelleKel {

namespace {

void StoreText(KelUploadFileInfo& info, int key, HSTRING text) {
  // An empty text leaves its key unset instead of storing an empty value.
  if (WindowsGetStringLen(text) == 0) return;
  std::string narrow = NarrowText(text);
  info.SetValue(key, narrow);
}

}  // namespace

KelFileUploadTask::KelFileUploadTask(HSTRING filePath, const KelUploadRecord& record,
                                     IKelUploadProgressCallback* callback) {
  uint32_t length = 0;
  const char16_t* path = WindowsGetStringRawBuffer(filePath, &length);
  config_ = std::make_unique<KelUploadConfig>();
  fileStream_ = std::make_unique<KelFileStream>(orvelle::hstring::copy_of(filePath));
  fileInfo_ =
      std::make_unique<KelUploadFileInfo>(std::u16string_view(path, length), fileStream_.get());
  requestFactory_ = std::make_unique<KelHttpRequestFactory>();
  lockFactory_ = std::make_unique<KelLockFactory>();
  callback_ = std::make_unique<KelUploadCallback>(callback);

  // The engine reads the texts once, when it is made.
  StoreText(*fileInfo_, kel_upload::Token, record.Token);
  StoreText(*fileInfo_, kel_upload::Bucket, record.BucketName);
  StoreText(*fileInfo_, kel_upload::Object, record.ObjectName);
  StoreText(*fileInfo_, 3, record.Extra);
  StoreText(*fileInfo_, kel_upload::Context, record.Context);

  // Comes last: the engine gets raw pointers, so the services must exist and the texts must be
  // stored by now.
  engineTask_ = std::make_unique<kel_upload::KelUploadTask>(
      config_.get(), fileInfo_.get(), requestFactory_.get(), lockFactory_.get(), callback_.get());
}

HRESULT KelFileUploadTask::Upload(KelUploadRecord* result, int32_t* status) noexcept try {
  // The caller's reference may be its only one; the object must outlive this call.
  orvelle::com_ptr<KelFileUploadTask> keepAlive = get_strong();
  if (result != nullptr) *result = KelUploadRecord{};
  {
    std::lock_guard<std::mutex> hold(m_);
    check_closed();
    if (result == nullptr || status == nullptr) orvelle::throw_hresult(E_POINTER);
    if (uploading_) orvelle::throw_hresult(E_ILLEGAL_METHOD_CALL);
    uploading_ = true;
    uploadThread_ = std::this_thread::get_id();
  }
  struct End {
    KelFileUploadTask* self;
    ~End() { self->EndUpload(); }
  } end{this};

  if (!engineTask_) {
    *status = kNoEngineTaskStatus;
    return S_OK;
  }
  // Every request to an upload host carries the token as a header value, which can hold no line
  // break or NUL: such a token is refused before any request is made.
  if (fileInfo_->GetValue(kel_upload::Token).find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string::npos)
    orvelle::throw_hresult(E_INVALIDARG);
  std::map<std::string, std::string> infoMap;
  const int32_t mapped = MapUploadResult(engineTask_->Upload(infoMap));
  {
    // The engine writes "error" only for a failure; a stop between steps leaves none.
    const auto error = infoMap.find("error");
    std::lock_guard<std::mutex> hold(failureMutex_);
    const bool failed = error != infoMap.end() && mapped != 0;
    failureText_ = failed ? error->second : std::string();
    failureStatus_ = failed ? engineTask_->LastFailureStatus() : 0;
    failureTransport_ = failed ? engineTask_->LastFailureTransport() : 0;
  }
  const auto context = infoMap.find("context");
  if (context != infoMap.end()) result->Context = WidenText(context->second).detach();
  *status = mapped;
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

void KelFileUploadTask::EndUpload() noexcept {
  bool release = false;
  {
    std::lock_guard<std::mutex> hold(m_);
    uploading_ = false;
    uploadThread_ = {};
    // Read under the lock but acted on after it. Without a release request, no member is touched
    // once the lock is gone, because a waiting Close may then free the services.
    release = releaseAfterUpload_;
    releaseAfterUpload_ = false;
    idle_.notify_all();
  }
  if (release) ReleaseServices();
}

HRESULT KelFileUploadTask::Cancel() noexcept try {
  // Held across the engine call, so a concurrent Close cannot release engineTask_ in the middle of
  // it.
  std::lock_guard<std::mutex> hold(m_);
  check_closed();
  if (engineTask_) engineTask_->Cancel();
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

HRESULT KelFileUploadTask::GetLastFailureText(HSTRING* text) noexcept try {
  if (text != nullptr) *text = nullptr;
  check_closed();
  if (text == nullptr) orvelle::throw_hresult(E_POINTER);
  std::lock_guard<std::mutex> hold(failureMutex_);
  *text = WidenText(failureText_).detach();
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

HRESULT KelFileUploadTask::GetLastHttpStatus(int32_t* status) noexcept try {
  check_closed();
  if (status == nullptr) orvelle::throw_hresult(E_POINTER);
  std::lock_guard<std::mutex> hold(failureMutex_);
  *status = failureStatus_;
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

HRESULT KelFileUploadTask::GetLastTransportValue(int32_t* value) noexcept try {
  check_closed();
  if (value == nullptr) orvelle::throw_hresult(E_POINTER);
  std::lock_guard<std::mutex> hold(failureMutex_);
  *value = failureTransport_;
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

HRESULT KelFileUploadTask::Close() noexcept {
  std::unique_lock<std::mutex> hold(m_);
  // A repeated Close returns at once, even while the first is still waiting.
  if (!begin_close()) return S_OK;
  if (uploading_) {
    if (engineTask_) engineTask_->Cancel();
    if (uploadThread_ == std::this_thread::get_id()) {
      // Closed from inside the running Upload (its progress callback): that Upload releases
      // everything once it has returned from the engine.
      releaseAfterUpload_ = true;
      return S_OK;
    }
    // Waiting gives up m_, which EndUpload needs to clear uploading_.
    idle_.wait(hold, [this] { return !uploading_; });
  }
  hold.unlock();
  ReleaseServices();
  return S_OK;
}

void KelFileUploadTask::ReleaseServices() noexcept {
  // The engine goes first, since it holds pointers to everything released below.
  engineTask_.reset();
  config_.reset();
  fileInfo_.reset();
  if (fileStream_) fileStream_->Close();
  fileStream_.reset();
  requestFactory_.reset();
  lockFactory_.reset();
  callback_.reset();
}

}  // namespace OrvelleKel
