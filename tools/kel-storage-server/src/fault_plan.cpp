/*
 * Turns a rule list into FaultRules and decides which of them, if any, fires on a request. Parse
 * splits the text at commas and gives up at the first bad item; Decide walks the rules in order
 * and compares a pseudo-random number with the rate of each one that covers the request. The
 * generator's state is shared by the threads that call Decide and guarded by the mutex. It is
 * seeded at the first draw, not by Parse.
 */
#include "fault_plan.h"

#include <sys/random.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kelstore {
namespace {

// Accepts decimal digits over the whole text: from_chars refuses signs, spaces and overflow, and
// the end check refuses a tail as in "5x".
bool ParseUnsigned(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseRate(std::string_view text, double* rate) {
  // Digits and at most one dot only, so "1e0", "inf" or "-0" are refused.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return false;
  // strtod needs a terminating null, which a string_view does not promise.
  std::string copy(text);
  char* end = nullptr;
  *rate = std::strtod(copy.c_str(), &end);
  // The end check refuses "1.2.3", where strtod stops after "1.2", and a lone ".", of which it
  // takes nothing.
  return end == copy.c_str() + copy.size() && std::isfinite(*rate) && *rate >= 0.0 && *rate <= 1.0;
}

std::optional<FaultKind> ParseKind(std::string_view text, int* status) {
  if (text == "drop") return FaultKind::kDrop;
  if (text == "lost-reply") return FaultKind::kLostReply;
  if (text == "stall") return FaultKind::kStall;
  if (text == "lbs-fail") return FaultKind::kLbsFail;
  uint64_t code = 0;
  // The length check keeps out padded forms such as "0503".
  if (text.size() == 3 && ParseUnsigned(text, &code) && code >= 200 && code <= 999) {
    *status = static_cast<int>(code);
    return FaultKind::kStatus;
  }
  return std::nullopt;
}

bool Covers(const FaultRule& rule, RequestKind request, int host) {
  // A load-balancing query comes with host -1, so a rule tied to a host does not match it.
  if (rule.host && *rule.host != host) return false;
  switch (rule.kind) {
    case FaultKind::kLbsFail:
      return request == RequestKind::kLbs;
    case FaultKind::kStatus:
    case FaultKind::kStall:
      return request != RequestKind::kLbs;
    case FaultKind::kDrop:
    case FaultKind::kLostReply:
      return request == RequestKind::kPartUpload;
  }
  return false;
}

}  // namespace

// Written out because a mutex cannot be copied; the new plan gets its own.
FaultPlan::FaultPlan(const FaultPlan& other) {
  *this = other;
}

FaultPlan& FaultPlan::operator=(const FaultPlan& other) {
  if (this == &other) return *this;
  // scoped_lock takes both mutexes without deadlock even when two threads assign in opposite
  // directions. Self-assignment has to return earlier, as one mutex cannot be locked twice.
  std::scoped_lock lock(mutex_, other.mutex_);
  rules_ = other.rules_;
  seed_ = other.seed_;
  seeded_ = other.seeded_;
  // A copy of a seeded plan goes on from the same point and draws the same numbers as its source.
  state_ = other.state_;
  return *this;
}

std::optional<FaultPlan> FaultPlan::Parse(const std::string& spec, int hosts, std::string* error) {
  FaultPlan plan;
  std::string_view rest = spec;
  if (rest.empty()) {
    *error = "--faults: empty rule list";
    return std::nullopt;
  }
  while (true) {
    const size_t comma = rest.find(',');
    // Without a further comma the count is npos, which takes all that remains.
    const std::string_view item = rest.substr(0, comma);
    const std::string shown(item);
    if (item.empty()) {
      *error = "--faults: empty rule";
      return std::nullopt;
    }
    if (item.substr(0, 5) == "seed=") {
      uint64_t seed = 0;
      if (plan.seed_ || !ParseUnsigned(item.substr(5), &seed)) {
        *error = "--faults: bad or repeated seed '" + shown + "'";
        return std::nullopt;
      }
      plan.seed_ = seed;
    } else {
      FaultRule rule;
      std::string_view body = item;
      // Suffixes come off from the back, host before rate: "503:0.25@1" loses "@1", then ":0.25",
      // and leaves "503" for ParseKind. The order "503@1:0.25" is refused, since "1:0.25" is no
      // host number.
      if (const size_t at = body.find('@'); at != std::string_view::npos) {
        uint64_t host = 0;
        // Compared as 64-bit values before the cast to int, so a huge index cannot wrap into the
        // range.
        if (!ParseUnsigned(body.substr(at + 1), &host) || host >= static_cast<uint64_t>(hosts)) {
          *error = "--faults: host index out of range 0.." + std::to_string(hosts - 1) + " in '" +
                   shown + "'";
          return std::nullopt;
        }
        rule.host = static_cast<int>(host);
        body = body.substr(0, at);
      }
      if (const size_t colon = body.find(':'); colon != std::string_view::npos) {
        if (!ParseRate(body.substr(colon + 1), &rule.rate)) {
          *error = "--faults: rate must be a number from 0 to 1 in '" + shown + "'";
          return std::nullopt;
        }
        body = body.substr(0, colon);
      }
      const std::optional<FaultKind> kind = ParseKind(body, &rule.status);
      if (!kind) {
        *error = "--faults: unknown fault kind in '" + shown +
                 "' (a status 200..999, drop, lost-reply, stall or lbs-fail)";
        return std::nullopt;
      }
      rule.kind = *kind;
      if (rule.kind == FaultKind::kLbsFail && rule.host) {
        *error = "--faults: lbs-fail takes no @HOST in '" + shown + "'";
        return std::nullopt;
      }
      plan.rules_.push_back(rule);
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma the rest is empty, and the next pass refuses it as an empty rule.
    rest = rest.substr(comma + 1);
  }
  return plan;
}

double FaultPlan::NextUniform() {
  if (!seeded_) {
    if (seed_) {
      state_ = *seed_;
    } else if (getrandom(&state_, sizeof state_, 0) != static_cast<ssize_t>(sizeof state_)) {
      state_ = 0x9E3779B97F4A7C15ull;  // the sequence need not be secret, only varied
    }
    seeded_ = true;
  }
  // splitmix64: small, fast, and the same on every platform.
  state_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits, as many as a double holds exactly, scaled into [0, 1). As 1 is never reached,
  // a rate of 1 fires on each draw and a rate of 0 on none.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

std::optional<FaultRule> FaultPlan::Decide(RequestKind request, int host) {
  // Held over the whole loop, so the numbers drawn for one request stay together in the sequence.
  std::lock_guard lock(mutex_);
  for (const FaultRule& rule : rules_) {
    if (!Covers(rule, request, host)) continue;
    // With "503:0.5,drop:0.5", a part upload that draws 0.7 and then 0.3 passes the first rule and
    // is dropped. An offset query draws just once, as drop does not cover it.
    if (NextUniform() < rule.rate) return rule;
  }
  return std::nullopt;
}

std::string FaultName(const FaultRule& rule) {
  switch (rule.kind) {
    case FaultKind::kStatus:
      return std::to_string(rule.status);
    case FaultKind::kDrop:
      return "drop";
    case FaultKind::kLostReply:
      return "lost-reply";
    case FaultKind::kStall:
      return "stall";
    case FaultKind::kLbsFail:
      return "lbs-fail";
  }
  return "?";
}

}  // namespace kelstore
