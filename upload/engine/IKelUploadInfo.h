#pragma once

#include <string>

#include "IKelUploadStream.h"

namespace kel_upload {

// The file to upload: its byte source, its name, and keyed texts supplied by the application
// (KelUploadInfoKey). Called only from the thread that runs IKelUploadTask::Upload.
class IKelUploadInfo {
 public:
  IKelUploadInfo(const IKelUploadInfo&) = delete;
  IKelUploadInfo& operator=(const IKelUploadInfo&) = delete;

  // The file's byte source, the same object on every call; null means there is no file. Not
  // owned by the caller. The engine opens it once per upload run and closes it at the end.
  virtual IKelUploadStream* GetStream() = 0;
  // The file's extension; the engine refuses an empty one.
  virtual std::string GetFileExtension() = 0;
  // The file's name without extension; the engine refuses an empty one.
  virtual std::string GetFileName() = 0;
  // A type word of the implementation; not read by the engine.
  virtual std::string GetFileType() = 0;
  // The text stored under `key`, or the empty string when there is none.
  virtual std::string GetValue(int key) = 0;
  // Stores `value` under `key`, replacing an earlier one, and leaves `value` empty.
  virtual void SetValue(int key, std::string& value) = 0;

  virtual ~IKelUploadInfo() = default;

 protected:
  IKelUploadInfo() = default;
};

}  // namespace kel_upload
