#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IKelUploadConfig.h"
#include "KelLock.h"

namespace OrvelleKel {

// The settings of one upload task and what the task learns from the service: the
// load-balancing URLs to ask, the ones learned from replies, the upload hosts, the retry count
// and the part size, which adapts to how parts fare (ReportPartResult).
//
// One object per KelFileUploadTask. The engine calls it from the upload thread; the lists and
// the part size are still guarded by a lock of the object's own, so any thread may read them.
class KelUploadConfig final : public kel_upload::IKelUploadConfig {
 public:
  static constexpr int32_t kDefaultPartSize = 1048576;
  static constexpr int32_t kDefaultRetryCount = 2;
  // The part size never falls below kMinPartSize after a failure and never grows past
  // kMaxPartSize, so it stays a sensible, positive 32-bit value however long an upload runs.
  static constexpr int32_t kMinPartSize = 65536;
  static constexpr int32_t kMaxPartSize = 64 * 1024 * 1024;

  // The load-balancing URLs of the settings (ConfiguredLbsUrls) and the part size of
  // ORVELLE_KEL_PART_SIZE, or 1048576 without it.
  KelUploadConfig();
  // Explicit load-balancing URLs and initial part size.
  KelUploadConfig(std::vector<std::string> lbsUrls, int32_t partSize);

  int GetLbsUrls(std::vector<std::string>& out) override;
  int GetServerLbsUrls(std::vector<std::string>& out) override;
  int GetUploadHosts(std::vector<std::string>& out) override;
  int GetRetryCount() override;
  int32_t GetPartSize() override;
  void SetUploadHosts(const std::vector<std::string>& hosts) override;
  void SetServerLbsUrls(const std::vector<std::string>& urls) override;
  // outcome > 0 (a part was accepted): the sixth success in a row grows the part size to at
  // least 2097152, by 262114 bytes at a time, up to kMaxPartSize. Otherwise (a part failed):
  // the part size halves, to at most 262114 and at least kMinPartSize. Either way the run of
  // successes starts again.
  void ReportPartResult(int outcome) override;

 private:
  KelLock lock_;
  std::vector<std::string> lbsUrls_;        // guarded by lock_
  std::vector<std::string> serverLbsUrls_;  // guarded by lock_
  std::vector<std::string> uploadHosts_;    // guarded by lock_
  int32_t partSize_;                        // guarded by lock_
  int32_t successCount_ = 0;                // guarded by lock_
  const int32_t retryCount_ = kDefaultRetryCount;
};

}  // namespace OrvelleKel
