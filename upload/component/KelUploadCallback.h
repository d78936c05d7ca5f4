#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "IKelUploadTask.h"
#include "orvelle/OrvelleKel.h"
#include "orvelle/com_ptr.h"

namespace OrvelleKel {

// Carries the engine's progress reports to the application's IKelUploadProgressCallback and
// its log lines to the debug output. Holds one reference to the application's callback (or
// none) from construction to destruction. Called on the upload thread only.
class KelUploadCallback final : public kel_upload::IKelUploadTask::IKelUploadTaskCallBack {
 public:
  // `callback` may be null: progress is then answered with 1 and nothing is called.
  explicit KelUploadCallback(IKelUploadProgressCallback* callback);
  ~KelUploadCallback() override;

  // The application's answer (negative stops the upload), or 1 without a callback. The record
  // has only Context set, from the map's "context" entry. A failing HRESULT of the
  // application's callback is raised as hresult_error.
  int OnProgress(int64_t perMille, const std::map<std::string, std::string>* infoMap) override;
  // Writes `text` to the debug output as it is; returns 1.
  int OnLog(const char* text) override;

 private:
  orvelle::com_ptr<IKelUploadProgressCallback> callback_;
};

}  // namespace OrvelleKel
