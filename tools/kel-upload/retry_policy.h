#pragma once

// When a failed upload is tried again, and after how long.

#include <chrono>
#include <cstdint>
#include <random>

namespace kel_upload_tool {

// True for the statuses that a new upload object resuming from the last context can mend: no
// upload host (6), a failed offset query (7), a failed part (8), a failed request (11) and no
// request made (-1). Success, a cancel, a bad parameter, a file that does not open, an empty
// file and a bad reply are final.
bool isRetryable(int32_t status);

// The pause before retry number `retry` (1 for the first): 1 s doubling with each retry, at
// most 30 s, stretched by a random factor from 1 to 1.5 (then again at most 30 s) so that many
// clients that failed together do not come back together.
class Backoff final {
 public:
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kLongest{30000};

  explicit Backoff(uint64_t seed) : random_(seed) {}
  std::chrono::milliseconds delay(int retry);

 private:
  std::mt19937_64 random_;
};

}  // namespace kel_upload_tool
