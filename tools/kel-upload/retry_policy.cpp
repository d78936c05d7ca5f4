/*
 * Decides which statuses are worth another attempt and computes the growing, randomized pause
 * before it.
 */
#include "retry_policy.h"

#include <algorithm>

namespace kel_upload_tool {

bool isRetryable(int32_t status) {
  switch (status) {
    case -1:
    case 6:
    case 7:
    case 8:
    case 11:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds Backoff::delay(int retry) {
  int64_t base = kFirst.count();
  // Stopping at the cap keeps large retry numbers from overflowing: retry 6 reaches 32000, which
  // is then cut to 30000.
  for (int i = 1; i < retry && base < kLongest.count(); ++i) base *= 2;
  base = std::min<int64_t>(base, kLongest.count());
  std::uniform_real_distribution<double> stretch(1.0, 1.5);
  const auto stretched = static_cast<int64_t>(static_cast<double>(base) * stretch(random_));
  return std::chrono::milliseconds(std::min<int64_t>(stretched, kLongest.count()));
}

}  // namespace kel_upload_tool
