// Injected failures of the upload hosts and of the load-balancing query, for testing clients.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelstore {

enum class FaultKind {
  kStatus,     // answer with a fixed status and store nothing
  kDrop,       // read part of the body, then close without a reply; store nothing
  kLostReply,  // handle the request fully (the part is stored), then close without a reply
  kStall,      // stay silent: read nothing more and answer nothing until the client gives up
  kLbsFail,    // the load-balancing query answers 500
};

// Which kind of request a decision is asked for; every kind of fault applies to some of them:
// status and stall to offset queries and part uploads, drop and lost-reply to part uploads
// only, lbs-fail to the load-balancing query only.
enum class RequestKind { kLbs, kOffsetQuery, kPartUpload };

struct FaultRule {
  FaultKind kind = FaultKind::kStatus;
  int status = 0;           // the status to answer for kStatus
  double rate = 1.0;        // probability in [0, 1] that the rule fires on a request it covers
  std::optional<int> host;  // only requests to upload host /h/<host>; all hosts when empty
};

// The parsed --faults rules and the random sequence that decides them. Decide is thread-safe.
// With a seed the sequence of decisions is the same from run to run for the same sequence of
// requests; without one it is seeded from the system's random source.
class FaultPlan final {
 public:
  FaultPlan() = default;
  FaultPlan(const FaultPlan& other);
  FaultPlan& operator=(const FaultPlan& other);

  // Parses "RULE[,RULE...]" where RULE is KIND[:RATE][@HOST] or seed=N; KIND is a status from
  // 200 to 999, "drop", "lost-reply", "stall" or "lbs-fail". hosts bounds @HOST. Returns
  // std::nullopt with a one-line reason in *error on a malformed spec.
  static std::optional<FaultPlan> Parse(const std::string& spec, int hosts, std::string* error);

  bool empty() const { return rules_.empty(); }
  const std::vector<FaultRule>& rules() const { return rules_; }

  // The rule that fires for one request, or std::nullopt. host is the upload host index, or -1
  // for the load-balancing query. Every rule that covers the request draws one number from the
  // sequence, in the order given, until one fires.
  std::optional<FaultRule> Decide(RequestKind request, int host);

 private:
  double NextUniform();  // caller holds mutex_

  std::vector<FaultRule> rules_;
  std::optional<uint64_t> seed_;
  mutable std::mutex mutex_;
  bool seeded_ = false;
  uint64_t state_ = 0;
};

// Display name of a fault for the request log ("503", "drop", ...).
std::string FaultName(const FaultRule& rule);

}  // namespace kelstore
