// The storage protocol: the load-balancing query, the offset query and the part upload, over
// sessions of a SessionStore, with the injected faults of a FaultPlan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exchange.h"
#include "fault_plan.h"
#include "request_target.h"
#include "session_store.h"

namespace kelstore {

// Largest part accepted; a larger one is answered 413.
inline constexpr uint64_t kMaxPartBytes = 256ull << 20;

struct ServiceSettings {
  int hosts = 2;                     // upload hosts /h/0 .. /h/(hosts-1)
  std::optional<std::string> token;  // the only accepted token; any non-empty one when unset
  std::string advertise;             // HOST:PORT named by the load-balancing reply; "": the
                                     // address the query came in on
};

// Stateless apart from the store and the fault sequence; Handle is called concurrently from
// the connection threads.
class StorageService final {
 public:
  // store and faults are not owned and must outlive the service.
  StorageService(ServiceSettings settings, SessionStore* store, FaultPlan* faults);
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  // Answers one request completely.
  void Handle(Exchange& exchange);

 private:
  void HandleLbs(Exchange& exchange, const QueryMap& query);
  void HandleOffsetQuery(Exchange& exchange, const Route& route, const QueryMap& query);
  void HandlePart(Exchange& exchange, const Route& route, const QueryMap& query);
  // Applies a fault that fired; returns true when the request is answered by it.
  bool ApplyFault(Exchange& exchange, const FaultRule& rule);
  bool TokenAccepted(const Exchange& exchange) const;

  ServiceSettings settings_;
  SessionStore* store_;
  FaultPlan* faults_;
};

// Compares two texts in time that depends only on their lengths, not on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kelstore
