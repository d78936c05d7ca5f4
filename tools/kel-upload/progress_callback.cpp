/*
 * Wraps a plain handler function as a reference-counted COM object that the upload library can
 * call. makeProgressCallback creates it with one reference, and the Release that drops the count
 * to zero deletes it. OnProgress converts the record's context to UTF-8, calls the handler and
 * passes its answer back through the out parameter, apart from the HRESULT.
 */
#include "progress_callback.h"

#include <atomic>
#include <cstring>

#include "orvelle/memory.h"
#include "orvelle/utf.h"

namespace kel_upload_tool {
namespace {

// A small reference-counted object written against the public headers only, as any
// application of the library would write it.
class ProgressCallback final : public IKelUploadProgressCallback {
 public:
  explicit ProgressCallback(ProgressHandler handler) : handler_(std::move(handler)) {}

  HRESULT QueryInterface(const GUID& iid, void** object) noexcept override {
    if (object == nullptr) return E_POINTER;
    if (iid == IUnknown::iid || iid == IInspectable::iid ||
        iid == IKelUploadProgressCallback::iid) {
      *object = static_cast<IKelUploadProgressCallback*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() noexcept override { return ++references_; }
  uint32_t Release() noexcept override {
    // Decide on the value the decrement returned: after it, another thread may drop the last
    // reference, so the member must not be read again.
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetIids(uint32_t* count, GUID** iids) noexcept override {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    *iids = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (*iids == nullptr) {
      *count = 0;
      return E_OUTOFMEMORY;
    }
    (*iids)[0] = IKelUploadProgressCallback::iid;
    *count = 1;
    return S_OK;
  }
  HRESULT GetRuntimeClassName(HSTRING* className) noexcept override {
    if (className == nullptr) return E_POINTER;
    *className = nullptr;
    return S_OK;
  }
  HRESULT GetTrustLevel(TrustLevel* level) noexcept override {
    if (level == nullptr) return E_POINTER;
    *level = BaseTrust;
    return S_OK;
  }

  // The try block spans the whole body because an exception leaving a noexcept method would
  // terminate the process.
  HRESULT OnProgress(int64_t progress, KelUploadRecord record, int32_t* result) noexcept override
      try {
    if (result == nullptr) return E_POINTER;
    uint32_t length = 0;
    // A null HSTRING is the empty string and yields length 0.
    const char16_t* text = WindowsGetStringRawBuffer(record.Context, &length);
    *result = handler_(progress, orvelle::to_utf8(std::u16string_view(text, length)));
    return S_OK;
  } catch (...) {
    return orvelle::to_hresult();
  }

 private:
  ~ProgressCallback() = default;

  std::atomic<uint32_t> references_{1};
  ProgressHandler handler_;
};

}  // namespace

orvelle::com_ptr<IKelUploadProgressCallback> makeProgressCallback(ProgressHandler handler) {
  orvelle::com_ptr<IKelUploadProgressCallback> callback;
  // attach takes over the reference that references_ starts with, so no AddRef is needed here.
  callback.attach(new ProgressCallback(std::move(handler)));
  return callback;
}

}  // namespace kel_upload_tool
