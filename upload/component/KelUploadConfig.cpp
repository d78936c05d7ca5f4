#include "KelUploadConfig.h"

#include <algorithm>
#include <utility>

#include "KelLbsSettings.h"

namespace OrvelleKel {

namespace {

constexpr int32_t kGrowthStep = 262114;
constexpr int32_t kGrownPartSize = 2097152;
constexpr int32_t kShrunkPartSizeCap = 262114;
constexpr int32_t kSuccessesBeforeGrowth = 5;

}  // namespace

KelUploadConfig::KelUploadConfig()
    : KelUploadConfig(ConfiguredLbsUrls(), ConfiguredPartSettings()) {}

KelUploadConfig::KelUploadConfig(std::vector<std::string> lbsUrls, KelPartSettings part,
                                 Clock clock)
    : lbsUrls_(std::move(lbsUrls)),
      part_(part),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      partSize_(part.firstSize) {}

int KelUploadConfig::GetLbsUrls(std::vector<std::string>& out) {
  KelLockGuard hold(lock_);
  out = lbsUrls_;
  return static_cast<int>(out.size());
}

int KelUploadConfig::GetServerLbsUrls(std::vector<std::string>& out) {
  KelLockGuard hold(lock_);
  out = serverLbsUrls_;
  return static_cast<int>(out.size());
}

int KelUploadConfig::GetUploadHosts(std::vector<std::string>& out) {
  KelLockGuard hold(lock_);
  out = uploadHosts_;
  return static_cast<int>(out.size());
}

int KelUploadConfig::GetRetryCount() {
  return retryCount_;
}

int32_t KelUploadConfig::GetPartSize() {
  KelLockGuard hold(lock_);
  if (part_.policy == KelPartPolicy::kRate) {
    partStart_ = clock_();
    partTimed_ = true;
  }
  return partSize_;
}

void KelUploadConfig::SetUploadHosts(const std::vector<std::string>& hosts) {
  // Copied before the lock is taken; after the swap the old list is freed only once the guard has
  // released the lock.
  std::vector<std::string> copy = hosts;
  KelLockGuard hold(lock_);
  uploadHosts_.swap(copy);
}

void KelUploadConfig::SetServerLbsUrls(const std::vector<std::string>& urls) {
  // Guarded as well: unlike the other members this list is written from replies while a
  // reader on another thread may copy it.
  std::vector<std::string> copy = urls;
  KelLockGuard hold(lock_);
  serverLbsUrls_.swap(copy);
}

void KelUploadConfig::ReportPartResult(int outcome) {
  KelLockGuard hold(lock_);
  if (part_.policy == KelPartPolicy::kStep)
    ReportStep(outcome);
  else
    ReportRate(outcome);
}

void KelUploadConfig::ReportRate(int outcome) {
  const bool timed = std::exchange(partTimed_, false);
  int64_t next = partSize_ / 2;
  if (outcome > 0) {
    next = int64_t{partSize_} * kMaxGrowthFactor;
    const double seconds =
        timed ? std::chrono::duration<double>(clock_() - partStart_).count() : 0.0;
    // What the measured rate sends in the target time. The time covers the whole exchange,
    // round trip included, so a part sized this way keeps the wait for each reply small
    // against the sending.
    if (seconds > 0.0) {
      const double fits = partSize_ / seconds * part_.targetSeconds;
      if (fits < static_cast<double>(next)) next = static_cast<int64_t>(fits);
    }
  }
  partSize_ =
      static_cast<int32_t>(std::clamp<int64_t>(next, int64_t{kMinPartSize}, int64_t{kMaxPartSize}));
}

void KelUploadConfig::ReportStep(int outcome) {
  if (outcome > 0) {
    if (++successCount_ > kSuccessesBeforeGrowth) {
      const int64_t grown = int64_t{partSize_} + kGrowthStep;
      partSize_ = static_cast<int32_t>(
          std::min<int64_t>(std::max<int64_t>(grown, kGrownPartSize), kMaxPartSize));
      successCount_ = 0;
    }
  } else {
    const int32_t halved = partSize_ / 2;
    partSize_ = std::max(std::min(halved, kShrunkPartSizeCap), kMinPartSize);
    successCount_ = 0;
  }
}

}  // namespace OrvelleKel
