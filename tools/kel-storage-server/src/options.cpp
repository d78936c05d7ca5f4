/*
 * Turns the command-line arguments into a ServerOptions, or into a one-line reason for refusing
 * them. Parsing runs in two passes: the shared command-line parser first collects raw option texts
 * in a map, then each text is checked and converted in a fixed order. The first failure ends the
 * work with std::nullopt, so a partly filled ServerOptions never reaches the caller. The usage
 * text is kept here too and repeats limits and defaults that the code holds elsewhere.
 */
#include "options.h"

#include <charconv>
#include <map>

#include "command_line.h"

namespace kelstore {
namespace {

// The end check makes the whole text count: "80x" stops at the x and fails. std::from_chars takes
// a leading "-" but no "+" or blank, and reports overflow through ec. *value may already be
// overwritten when the range check fails, so callers use it only after true.
bool ParseInt(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && *value >= min && *value <= max;
}

// HOST:PORT with HOST a name or IPv4 address (letters, digits, '.', '-') or a bracketed IPv6
// address, PORT 1 to 65535: nothing that could change the URLs built from it.
bool IsAuthority(const std::string& text) {
  // The last colon splits off the port, so "[::1]:8080" gives host "[::1]" and port 8080.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  long port = 0;
  if (!ParseInt(text.substr(colon + 1), 1, 65535, &port)) return false;
  std::string host = text.substr(0, colon);
  // Colons are allowed only inside brackets: "::1:80" leaves host "::1" and is refused. "[]" is
  // too short to count as bracketed, so its "[" fails the character check.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  for (const char c : host) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(alnum || c == '.' || c == '-' || (bracketed && c == ':'))) return false;
  }
  return true;
}

}  // namespace

// The ranges and defaults are plain text here: a change to kMinHosts, kMaxHosts or a ServerOptions
// default must be repeated by hand.
const char* UsageText() {
  return R"(Usage: kel-storage-server --root=DIR [OPTION]...
A development storage service for the resumable upload client: it answers the
load-balancing query, the offset query and part uploads, and offers N upload
hosts (/h/0 .. /h/N-1) served by this one process. The first lines on standard
output give the address it listens on and the load-balancing URL for clients;
every request is logged on standard error.

Options:
      --root=DIR     folder for objects (DIR/bucket/object) and session state
      --bind=ADDR    numeric IPv4 or IPv6 address or localhost to listen on
                     (default 127.0.0.1)
      --port=N       port, 0 picks a free one (default 0)
      --token=TOKEN  the only accepted x-kel-token (default: any non-empty one)
      --hosts=N      upload hosts offered by the load-balancing query, 1 to 64
                     (default 2)
      --advertise=HOST:PORT
                     the address the load-balancing reply names for the upload
                     hosts, for clients that reach the server through a relay
                     (default: the address the query came in on)
      --faults=SPEC  injected failures: comma-separated KIND[:RATE][@HOST] rules
                     and seed=N; KIND is a status (503, 500, 799, ...), drop,
                     lost-reply, stall or lbs-fail; RATE 0 to 1 (default 1)
  -v, --verbose      describe the configuration on standard error at start
  -h, --help         display this help and exit
      --version      output version information and exit

SIGINT or SIGTERM stops the server.

Exit status:
  0    stopped by SIGINT or SIGTERM
  1    the server could not listen (the port taken, an address not of this
       machine) or failed while running
  2    usage error, also a --root that is no folder or a --bind that is no
       address

Environment:
  none; everything is set on the command line
)";
}

std::optional<ServerOptions> ParseOptions(const std::vector<std::string>& args,
                                          std::string* error) {
  // The last number of each row is its id and must equal the row's position, because the callback
  // below uses it to index this table.
  static const std::vector<orvelle_tool::OptionSpec> kTable = {
      {"root", 0, true, 0},      {"bind", 0, true, 1},  {"port", 0, true, 2},
      {"token", 0, true, 3},     {"hosts", 0, true, 4}, {"faults", 0, true, 5},
      {"advertise", 0, true, 6},
  };
  std::map<std::string, std::string> values;
  ServerOptions options;
  orvelle_tool::CommonOptions common;
  try {
    const std::vector<std::string> operands = orvelle_tool::parseCommandLine(
        args, kTable, &common, [&](int id, const std::string& value) {
          const std::string name = std::string("--") + kTable[static_cast<size_t>(id)].name;
          // emplace leaves an existing key alone and returns false, which is how a repeated option
          // is noticed.
          if (!values.emplace(name, value).second)
            throw orvelle_tool::UsageError(name + " given more than once");
        });
    // Stray operands are tolerated beside --help or --version.
    if (!operands.empty() && !common.help && !common.version)
      throw orvelle_tool::UsageError("unknown argument '" + operands.front() + "'");
  } catch (const orvelle_tool::UsageError& e) {
    *error = e.what();
    return std::nullopt;
  }
  options.help = common.help;
  options.version = common.version;
  options.verbose = common.verbose;
  // Leaves before the checks below, so --help works without --root and despite a bad --port value.
  if (options.help || options.version) return options;

  // Keys include the dashes. The pointer stays valid because values no longer changes after
  // parsing.
  auto take = [&](const char* name) -> const std::string* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  };
  if (const std::string* root = take("--root"); root && !root->empty()) {
    options.root = *root;
  } else {
    *error = "--root DIR is required";
    return std::nullopt;
  }
  if (const std::string* bind = take("--bind")) {
    if (bind->empty()) {
      *error = "--bind needs an address";
      return std::nullopt;
    }
    options.bind = *bind;
  }
  long number = 0;
  if (const std::string* port = take("--port")) {
    if (!ParseInt(*port, 0, 65535, &number)) {
      *error = "--port must be a number from 0 to 65535";
      return std::nullopt;
    }
    // The range check above makes this narrowing lossless.
    options.port = static_cast<uint16_t>(number);
  }
  if (const std::string* token = take("--token")) {
    if (token->empty()) {
      *error = "--token must not be empty";
      return std::nullopt;
    }
    options.token = *token;
  }
  if (const std::string* hosts = take("--hosts")) {
    if (!ParseInt(*hosts, kMinHosts, kMaxHosts, &number)) {
      *error = "--hosts must be a number from 1 to 64";
      return std::nullopt;
    }
    options.hosts = static_cast<int>(number);
  }
  if (const std::string* advertise = take("--advertise")) {
    if (!IsAuthority(*advertise)) {
      *error = "--advertise must be HOST:PORT";
      return std::nullopt;
    }
    options.advertise = *advertise;
  }
  if (const std::string* faults = take("--faults")) {
    // Needs the final host count, so --hosts is handled earlier, whichever order the user typed
    // them in.
    std::optional<FaultPlan> plan = FaultPlan::Parse(*faults, options.hosts, error);
    if (!plan) return std::nullopt;
    options.faults = *plan;
    options.faultSpec = *faults;
  }
  return options;
}

}  // namespace kelstore
