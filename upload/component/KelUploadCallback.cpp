/*
 * Turns the engine's narrow-string progress map into a runtime record for one synchronous call to
 * the application, and hands back its answer.
 */
#include "KelUploadCallback.h"

#include "KelText.h"
#include "orvelle/debug_output.h"
#include "orvelle/hstring.h"

namespace OrvelleKel {

KelUploadCallback::KelUploadCallback(IKelUploadProgressCallback* callback) : callback_(callback) {}

KelUploadCallback::~KelUploadCallback() = default;

int KelUploadCallback::OnProgress(int64_t perMille,
                                  const std::map<std::string, std::string>* infoMap) {
  if (!callback_) return 1;
  orvelle::hstring context;
  if (infoMap != nullptr) {
    const auto it = infoMap->find("context");
    if (it != infoMap->end()) context = WidenText(it->second);
  }
  // Context is borrowed from the local string, which outlives the call; a callback that wants to
  // keep the text must copy it.
  KelUploadRecord record{};
  record.Context = context.get();
  int32_t result = 0;
  orvelle::check_hresult(callback_->OnProgress(perMille, record, &result));
  return result;
}

int KelUploadCallback::OnLog(const char* text) {
  OutputDebugStringA(text != nullptr ? text : "");
  return 1;
}

}  // namespace OrvelleKel
