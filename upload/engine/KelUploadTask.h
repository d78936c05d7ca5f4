#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>

#include "IKelHttpRequestFactory.h"
#include "IKelLockFactory.h"
#include "IKelUploadConfig.h"
#include "IKelUploadInfo.h"
#include "IKelUploadTask.h"
#include "KelHttpRequestInfo.h"
#include "KelHttpRequestResult.h"
#include "KelProtocol.h"
#include "KelUploadInfoKey.h"
#include "KelUploadProtocol.h"
#include "KelUploadResult.h"

namespace kel_upload {

// A resumable upload of one file into one object of a bucket of the storage service.
//
// Upload finds upload hosts through the load-balancing URLs of the configuration, asks an
// upload host how much of an interrupted upload the service holds when there is a saved upload
// context, and sends the rest of the file part by part, moving from host to host on failure.
// The task keeps its context, offset and file size between Upload runs, so a later run resumes
// where an earlier one stopped.
//
// None of the five services is owned; they must outlive the task. The task's lock (made and
// destroyed through the lock factory) guards only the handle of the request in flight, which
// lets Cancel reach it from another thread while Execute blocks the upload thread.
class KelUploadTask final : public IKelUploadTask {
 public:
  // Reads the bucket, token, object and context from `info` (which should not be null; without
  // it, and without any of the other services but the callback, Upload fails with
  // KelUploadResult::InvalidParameter). `callback` may be null.
  KelUploadTask(IKelUploadConfig* config, IKelUploadInfo* info,
                IKelHttpRequestFactory* requestFactory, IKelLockFactory* lockFactory,
                IKelUploadTask::IKelUploadTaskCallBack* callback);
  ~KelUploadTask() override;

  KelUploadTask(const KelUploadTask&) = delete;
  KelUploadTask& operator=(const KelUploadTask&) = delete;

  int Upload(std::map<std::string, std::string>& infoMap) override;
  void Cancel() override;

  // The three exchanges with the service. Each builds one request, runs it through the request
  // factory and interprets the reply; none loops or retries.

  // One load-balancing query on `lbsUrl`. Sets *status to the HTTP status (0 without a
  // response). On a 200 reply that parses, stores its upload hosts (when there are any) and its
  // lbs address (when not empty) in the configuration and returns Execute's value; on a 200
  // reply that does not parse, copies the body into *message and returns BadReply. Any other
  // status returns Execute's value. -1 when no request could be made.
  int RequestLbs(const std::string& lbsUrl, int32_t* status, std::string* message);
  // One offset query on `host` for the task's context. 200: the offset becomes the reply's
  // offset (0 when the reply does not parse) and Execute's value is returned. 404 (the context
  // has expired): the offset becomes 0 and 0 is returned. Any other status: BadReply with the
  // body in *message when the transport's error code is 0, else Execute's value. -1 when no
  // request could be made.
  int RequestOffset(const std::string& host, std::string* message);
  // Sends the part at the task's offset to `host`. 0 when the service accepted it: the offset
  // and the context move on and the task's info map gets the new "context". Otherwise *retryable
  // false means no further attempt can help, *sameHostAgain false asks for the next host, and
  // the result is BadReply (200 with an unexpected reply), InvalidParameter (the configured
  // part size is not positive; no request is made), Execute's value when not 0, or
  // PartUploadFailed. -1 when no request could be made.
  int UploadPart(const std::string& host, int32_t* status, bool* retryable, bool* sameHostAgain);

  // The protocol helpers, also reachable as members of the task.
  static std::string BuildLbsUrl(const std::string& lbsUrl, const std::string& bucket,
                                 const std::string& version);
  static std::string BuildOffsetUrl(const std::string& host, const std::string& bucket,
                                    const std::string& object, const std::string& context,
                                    const std::string& version);
  static std::string BuildPartUrl(const std::string& host, const std::string& bucket,
                                  const std::string& object, int64_t offset, bool complete,
                                  const std::string& context, const std::string& version);
  static std::string UrlEncode(const std::string& text);
  static std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // The HTTP status (0 when no response came) and Execute's value of the exchange that the
  // last Upload failed on; both 0 when that Upload succeeded or failed on no exchange (a bad
  // parameter, an empty file, a cancel). Read on the upload thread, after Upload returned.
  int32_t LastFailureStatus() const { return failureStatus_; }
  int LastFailureTransport() const { return failureTransport_; }

 private:
  // What the last exchange did, for the "error" entry.
  struct ExchangeNote {
    const char* step = "";
    std::string target;
    int32_t status = 0;
    int ret = 0;
    bool made = false;
    std::string reason;  // what a 4xx reply said (ReplyReason), "" otherwise
  };

  int CheckParameters();
  int LookupUploadHosts();
  int ResumeOffset();
  int UploadFile();
  int UploadParts();

  // Steps 2 to 7 of every exchange: makes the request under the lock, executes it without the
  // lock, lets `interpret` read the outcome (given Execute's value), then destroys the request
  // under the lock, also when `interpret` raises. Returns -1 without calling `interpret` when no
  // request could be made. A request made once the task is cancelled is not executed:
  // `interpret` sees TransportCancelled and a result without a response, as after a cancel
  // during Execute.
  template <typename Interpret>
  int Exchange(const char* step, const std::string& target, KelHttpRequestInfo& info,
               Interpret&& interpret);

  void Log(const std::string& text);
  void SetError(const std::string& text);
  // SetError with `prefix` and the description of the last exchange, whose status and
  // transport value become the failure's numbers.
  void SetExchangeError(const std::string& prefix = "");
  std::string DescribeExchange() const;
  int Fail(std::map<std::string, std::string>& infoMap, int result);

  IKelUploadConfig* config_;
  IKelUploadInfo* info_;
  IKelUploadTask::IKelUploadTaskCallBack* callback_;
  IKelHttpRequestFactory* requestFactory_;
  IKelLockFactory* lockFactory_;
  IKelHttpRequest* requestInFlight_ = nullptr;  // guarded by lock_
  IKelLock* lock_ = nullptr;
  std::string bucket_;
  std::string object_;
  std::string token_;
  std::string context_;
  int64_t offset_ = 0;
  int64_t fileSize_ = 0;
  std::atomic<bool> cancelled_{false};
  std::string errorText_;
  std::map<std::string, std::string> infoMap_;
  ExchangeNote lastExchange_;
  int32_t failureStatus_ = 0;
  int failureTransport_ = 0;
  bool partSizeInvalid_ = false;
};

}  // namespace kel_upload
