#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kel_upload {

// Settings of one upload task, and what the task learns from the service.
//
// One object per task, shared with no other task. The engine calls it only from the thread that
// runs IKelUploadTask::Upload. The lists must survive between calls and between Upload runs of
// the same task: a later host lookup falls back on the upload hosts of an earlier one.
// Lists are in priority order, first entry tried first.
class IKelUploadConfig {
 public:
  IKelUploadConfig(const IKelUploadConfig&) = delete;
  IKelUploadConfig& operator=(const IKelUploadConfig&) = delete;

  // Replaces `out` with the configured load-balancing query URLs in the order to try them;
  // returns their number.
  virtual int GetLbsUrls(std::vector<std::string>& out) = 0;
  // Replaces `out` with the load-balancing URLs learned from earlier replies (SetServerLbsUrls);
  // returns their number.
  virtual int GetServerLbsUrls(std::vector<std::string>& out) = 0;
  // Replaces `out` with the current upload hosts (base URLs such as "http://host:port");
  // returns their number.
  virtual int GetUploadHosts(std::vector<std::string>& out) = 0;
  // Bound on offset queries: each upload host gets GetRetryCount() - 1 attempts, none when the
  // value is 1 or less. Read anew before every attempt.
  virtual int GetRetryCount() = 0;
  // Size in bytes of the next part; read again before every part. The engine refuses a value
  // of 0 or less (the upload ends with KelUploadResult::InvalidParameter).
  virtual int32_t GetPartSize() = 0;
  // Replaces the upload host list. Called only with a non-empty list.
  virtual void SetUploadHosts(const std::vector<std::string>& hosts) = 0;
  // Replaces the learned load-balancing URL list. Called with a one-element list.
  virtual void SetServerLbsUrls(const std::vector<std::string>& urls) = 0;
  // 1 after a part was accepted, -1 after a part upload that failed without a response or with
  // a status that asks for another attempt (not after a final refusal). The configuration may
  // change the part size in answer.
  virtual void ReportPartResult(int outcome) = 0;

  virtual ~IKelUploadConfig() = default;

 protected:
  IKelUploadConfig() = default;
};

}  // namespace kel_upload
