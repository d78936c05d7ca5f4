#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kel_upload {

// One resumable upload of one file into one object of a bucket.
//
// Upload runs on one thread at a time; Cancel may come from any other thread meanwhile. The
// services handed to the task at construction are not owned by it and outlive it.
class IKelUploadTask {
 public:
  // Receives progress and log text from a running upload, on the thread that runs Upload.
  class IKelUploadTaskCallBack {
   public:
    IKelUploadTaskCallBack(const IKelUploadTaskCallBack&) = delete;
    IKelUploadTaskCallBack& operator=(const IKelUploadTaskCallBack&) = delete;

    // Called before each part with the share of the file the service holds, in thousandths
    // (0 to 1000, never decreasing within one Upload), and once more with 1000 at the end.
    // `infoMap` is the task's own info map (valid for the call only); it holds "context" once a
    // part of this run has been accepted. A negative return value stops the upload with
    // KelUploadResult::Cancelled; the value returned by the final call is ignored.
    virtual int OnProgress(int64_t perMille, const std::map<std::string, std::string>* infoMap) = 0;
    // One line of log text, NUL-terminated, without a trailing newline. The return value is
    // ignored.
    virtual int OnLog(const char* text) = 0;

    virtual ~IKelUploadTaskCallBack() = default;

   protected:
    IKelUploadTaskCallBack() = default;
  };

  IKelUploadTask(const IKelUploadTask&) = delete;
  IKelUploadTask& operator=(const IKelUploadTask&) = delete;

  // Destroys the task; the services given to it at construction stay alive.
  virtual ~IKelUploadTask() = default;
  // Runs the whole upload synchronously on the calling thread and returns a KelUploadResult.
  // Writes "context" (the upload context reached) into `infoMap` whenever the part stage was
  // reached, and "error" (a short description) when a step failed; an "error" entry already
  // present is kept. Other entries are left as they are.
  virtual int Upload(std::map<std::string, std::string>& infoMap) = 0;
  // Makes a running Upload return soon, and every later Upload return KelUploadResult::Cancelled
  // once its parameters are valid. May be called from any thread; does not wait.
  virtual void Cancel() = 0;

 protected:
  IKelUploadTask() = default;
};

}  // namespace kel_upload
