/*
 * Keeps one upload's address lists and its part size, which grows after a run of accepted parts
 * and shrinks at once on a failure. Getters copy under the lock, so a caller's list stays valid
 * while a setter replaces the stored one. The retry count is constant and is read without the
 * lock.
 */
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
    : KelUploadConfig(ConfiguredLbsUrls(), ConfiguredPartSize().value_or(kDefaultPartSize)) {}

KelUploadConfig::KelUploadConfig(std::vector<std::string> lbsUrls, int32_t partSize)
    : lbsUrls_(std::move(lbsUrls)), partSize_(partSize) {}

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
  if (outcome > 0) {
    if (++successCount_ > kSuccessesBeforeGrowth) {
      // Added in 64 bits, so the sum cannot overflow before the cap applies. From 1048576 the sum
      // is 1310690, which the lower bound raises to 2097152.
      const int64_t grown = int64_t{partSize_} + kGrowthStep;
      partSize_ = static_cast<int32_t>(
          std::min<int64_t>(std::max<int64_t>(grown, kGrownPartSize), kMaxPartSize));
      successCount_ = 0;
    }
  } else {
    // From 1048576 the half, 524288, is cut to 262114; from 131057 the half, 65528, is raised to
    // 65536.
    const int32_t halved = partSize_ / 2;
    partSize_ = std::max(std::min(halved, kShrunkPartSizeCap), kMinPartSize);
    successCount_ = 0;
  }
}

}  // namespace OrvelleKel
