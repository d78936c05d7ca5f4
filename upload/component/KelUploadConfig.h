#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IKelUploadConfig.h"
#include "KelLock.h"

namespace OrvelleKel {

// How the part size follows the outcome of each part.
enum class KelPartPolicy {
  // The default: after an accepted part the next one is as large as the measured rate sends in
  // the target time (at most 8 times the last one), so that a part stays many round trips long
  // on a slow or distant link and parts are few on a fast one; a failed part halves the size.
  kRate,
  // The fixed stepping rule: the sixth success in a row grows the size by 262114 bytes (to at
  // least 2097152), a failure halves it to at most 262114. For a service that expects it.
  kStep,
};

// The part-size settings of a configuration.
struct KelPartSettings {
  KelPartPolicy policy = KelPartPolicy::kRate;
  int32_t firstSize = 1048576;  // kMinPartSize to kMaxPartSize
  double targetSeconds = 2.0;   // kRate: how long a part should take to send
};

// The settings of one upload task and what the task learns from the service: the
// load-balancing URLs to ask, the ones learned from replies, the upload hosts, the retry count
// and the part size, which adapts to how parts fare (ReportPartResult).
//
// One object per KelFileUploadTask. The engine calls it from the upload thread; the lists and
// the part size are still guarded by a lock of the object's own, so any thread may read them.
// Under KelPartPolicy::kRate the time a part took is measured here, from the GetPartSize that
// sized it to the ReportPartResult that judged it.
class KelUploadConfig final : public kel_upload::IKelUploadConfig {
 public:
  static constexpr int32_t kDefaultPartSize = 1048576;
  static constexpr int32_t kDefaultRetryCount = 2;
  // The part size never falls below kMinPartSize after a failure and never grows past
  // kMaxPartSize, so it stays a sensible, positive 32-bit value however long an upload runs.
  static constexpr int32_t kMinPartSize = 65536;
  static constexpr int32_t kMaxPartSize = 64 * 1024 * 1024;
  // kRate: the most a part may grow over the last one, so that one lucky fast part (a
  // measurement cut short by a small part, a burst) does not jump straight to the cap.
  static constexpr int32_t kMaxGrowthFactor = 8;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The load-balancing URLs of the settings (ConfiguredLbsUrls) and the part settings of
  // ORVELLE_KEL_PART_POLICY, ORVELLE_KEL_PART_SIZE and ORVELLE_KEL_PART_SECONDS
  // (ConfiguredPartSettings).
  KelUploadConfig();
  // Explicit load-balancing URLs and part settings; `clock` (steady_clock::now when empty)
  // times the parts.
  KelUploadConfig(std::vector<std::string> lbsUrls, KelPartSettings part, Clock clock = {});

  int GetLbsUrls(std::vector<std::string>& out) override;
  int GetServerLbsUrls(std::vector<std::string>& out) override;
  int GetUploadHosts(std::vector<std::string>& out) override;
  int GetRetryCount() override;
  // kRate: also starts timing the part it sizes.
  int32_t GetPartSize() override;
  void SetUploadHosts(const std::vector<std::string>& hosts) override;
  void SetServerLbsUrls(const std::vector<std::string>& urls) override;
  // kRate: outcome > 0 (a part was accepted) sets the part size to min(rate x target time,
  // kMaxGrowthFactor x part size), the rate being the part size over the time since the last
  // GetPartSize (the growth bound alone when no time passed, or no GetPartSize came first);
  // otherwise (a part failed) the part size halves.
  // kStep: outcome > 0: the sixth success in a row grows the part size to at least 2097152,
  // by 262114 bytes at a time. Otherwise the part size halves, to at most 262114. Either way
  // the run of successes starts again.
  // Both keep the part size from kMinPartSize to kMaxPartSize.
  void ReportPartResult(int outcome) override;

 private:
  void ReportRate(int outcome);
  void ReportStep(int outcome);

  KelLock lock_;
  std::vector<std::string> lbsUrls_;        // guarded by lock_
  std::vector<std::string> serverLbsUrls_;  // guarded by lock_
  std::vector<std::string> uploadHosts_;    // guarded by lock_
  const KelPartSettings part_;
  const Clock clock_;
  int32_t partSize_;                                 // guarded by lock_
  int32_t successCount_ = 0;                         // guarded by lock_
  std::chrono::steady_clock::time_point partStart_;  // guarded by lock_
  bool partTimed_ = false;                           // partStart_ is set; guarded by lock_
  const int32_t retryCount_ = kDefaultRetryCount;
};

}  // namespace OrvelleKel
