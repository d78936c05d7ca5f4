#include "progress_callback.h"

#include <utility>

#include "orvelle/app_implements.h"
#include "orvelle/utf.h"

namespace kel_upload_tool {
namespace {

// Written against the public headers only, as any application of the library would write it.
class ProgressCallback final
    : public orvelle::app_implements<ProgressCallback, IKelUploadProgressCallback> {
 public:
  explicit ProgressCallback(ProgressHandler handler) : handler_(std::move(handler)) {}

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
  ProgressHandler handler_;
};

}  // namespace

orvelle::com_ptr<IKelUploadProgressCallback> makeProgressCallback(ProgressHandler handler) {
  return orvelle::make_app_object<ProgressCallback>(std::move(handler));
}

}  // namespace kel_upload_tool
