// Command line of kel-storage-server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fault_plan.h"

namespace kelstore {

// Everything the command line sets. Built only by ParseOptions, so every field holds a checked
// value.
struct ServerOptions {
  std::string root;                  // folder that holds the objects and the session state
  std::string bind = "127.0.0.1";    // numeric IPv4 or IPv6 address, or "localhost"
  uint16_t port = 0;                 // 0 picks a free port
  std::optional<std::string> token;  // when set, the only token accepted
  int hosts = 2;                     // upload hosts /h/0 .. /h/(hosts-1)
  std::string advertise;             // HOST:PORT the load-balancing reply names ("": the
                                     // address a request came in on)
  FaultPlan faults;                  // injected failures; empty when --faults is absent
  std::string faultSpec;             // the --faults text as given ("": none)
  bool help = false;                 // --help was given: print the usage and exit 0
  bool version = false;              // --version was given: print the version and exit 0
  bool verbose = false;              // -v: describe the configuration at start
};

inline constexpr int kMinHosts = 1;
inline constexpr int kMaxHosts = 64;

// Usage text for --help and for argument errors.
const char* UsageText();

// Parses argv[1..argc). Returns the options, or std::nullopt with a one-line reason in *error
// (no trailing newline) for a missing, repeated, unknown or malformed argument.
std::optional<ServerOptions> ParseOptions(const std::vector<std::string>& args, std::string* error);

}  // namespace kelstore
