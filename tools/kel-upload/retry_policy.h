#pragma once

// When a failed upload is tried again, and after how long.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

namespace kel_upload_tool {

// True for the statuses that a new upload object resuming from the last context can mend: no
// upload host (6), a failed offset query (7), a failed part (8), a failed request (11) and no
// request made (-1). Success, a cancel, a bad parameter, a file that does not open, an empty
// file and a bad reply are final.
bool isRetryable(int32_t status);

// What the library said about a failed Upload (IKelUploadFailureInfo).
struct FailureInfo {
  std::string text;        // the failure text ("" when none)
  int32_t httpStatus = 0;  // of the exchange it failed on (0: no response, or none)
  int32_t transport = 0;   // the transport's value for that exchange
};

// The failure text of an upload that had no load-balancing URL to ask: none configured, or an
// ORVELLE_KEL_LBS_URLS that names none.
inline constexpr const char* kNoLbsUrlText = "no upload host: no load-balancing URL";

// True when the failure says that no load-balancing URL was configured: kNoLbsUrlText, or a
// host lookup that ended on an endpoint in the reserved ".invalid" domain (where a build that
// was given no endpoints keeps its built-in ones; such a name never resolves).
bool noLoadBalancingUrl(const FailureInfo& failure);

// Whether a try that ended with `status` and `failure` is worth another: isRetryable(status),
// except when the service refused the request (any 4xx reply: a token, a bucket or an offset
// that another try would send the same) or when there is no load-balancing URL to ask. 5xx
// replies, 799, connection failures, time-outs and lost replies are retried.
bool shouldRetry(int32_t status, const FailureInfo& failure);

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
