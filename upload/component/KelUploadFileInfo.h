#pragma once

#include <map>
#include <string>
#include <string_view>

#include "IKelUploadInfo.h"
#include "IKelUploadStream.h"

namespace OrvelleKel {

// What the engine knows of the file to upload: its stream, the extension, name and type word
// derived from its path, and the keyed texts of the upload (token, bucket, object, context and
// the application's extra text).
//
// Derivation, with "/" as the only folder separator: the extension is everything after the
// path's last "." (case kept; empty without a "."); the name runs from after the last "/" to
// before the last "." (to the end when that "." lies before the last "/"); the type word is
// "audio", "txt" or "image" when the lower-cased extension is in that set, "other" otherwise.
//
// Only the value map changes after construction. Used from the upload thread.
class KelUploadFileInfo final : public kel_upload::IKelUploadInfo {
 public:
  // `stream` is not owned and must outlive this object. Raises hresult_error(E_INVALIDARG) for
  // a path holding an unpaired surrogate.
  KelUploadFileInfo(std::u16string_view path, kel_upload::IKelUploadStream* stream);

  kel_upload::IKelUploadStream* GetStream() override;
  std::string GetFileExtension() override;
  std::string GetFileName() override;
  std::string GetFileType() override;
  std::string GetValue(int key) override;
  // Stores a copy of `value` under `key`, replacing an earlier one, and empties `value`.
  void SetValue(int key, std::string& value) override;

 private:
  kel_upload::IKelUploadStream* stream_;
  std::u16string path_;
  std::map<int, std::string> values_;
  std::string extension_;
  std::string type_;
  std::string name_;
};

}  // namespace OrvelleKel
