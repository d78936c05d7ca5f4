/*
 * Turns the argument strings into a ServerOptions in two passes. The first pass collects the text
 * of each option in a map and rejects unknown names, repeats and missing values. The second takes
 * the options out by name and checks their values, so their order on the command line does not
 * matter. The first error ends the parsing.
 */
#include "options.h"

#include <charconv>
#include <map>

namespace kelstore {
namespace {

// Accepts a decimal number only if it uses up the whole text: "80x" fails because end stops at the
// 'x', and a number too large for long fails through ec. *value may already be overwritten when
// the result is false, as with 70000 for a port.
bool ParseInt(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && *value >= min && *value <= max;
}

}  // namespace

const char* UsageText() {
  return "usage: kel-storage-server --root DIR [--bind ADDR] [--port N] [--token TOKEN]\n"
         "                         [--hosts N] [--faults SPEC]\n"
         "  --root DIR     folder for objects (DIR/bucket/object) and session state\n"
         "  --bind ADDR    address to listen on (default 127.0.0.1)\n"
         "  --port N       port, 0 picks a free one (default 0)\n"
         "  --token TOKEN  the only accepted x-kel-token (default: any non-empty token)\n"
         "  --hosts N      upload hosts offered by the load-balancing query, 1..64 (default 2)\n"
         "  --faults SPEC  injected failures: comma-separated KIND[:RATE][@HOST] and seed=N;\n"
         "                 KIND is a status (503, 500, 799, ...), drop, lost-reply, stall or\n"
         "                 lbs-fail\n";
}

std::optional<ServerOptions> ParseOptions(const std::vector<std::string>& args,
                                          std::string* error) {
  static const char* const kValued[] = {"--root",  "--bind",  "--port",
                                        "--token", "--hosts", "--faults"};
  std::map<std::string, std::string> values;
  ServerOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Returns at once, so --root is not required and later arguments go unchecked; an error in an
    // earlier argument still wins.
    if (name == "--help" || name == "-h") {
      options.help = true;
      return options;
    }
    // Splits at the first '=' only, so "--faults=seed=7" gives the value "seed=7". "--port=" gives
    // an empty value, which is not the same as a missing one.
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    bool known = false;
    for (const char* option : kValued) known = known || name == option;
    if (!known) {
      *error = "unknown argument '" + name + "'";
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken as it is, even if it starts with "--"; advancing i keeps the
      // loop from reading it again as a name.
      value = args[++i];
    }
    if (!values.emplace(name, *value).second) {
      *error = name + " given more than once";
      return std::nullopt;
    }
  }

  // Null means the option was not given and its default stays. The pointers remain valid because
  // the map no longer changes after the loop.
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
  // Comes after --hosts, because the plan is parsed against the final host count, given or
  // default.
  if (const std::string* faults = take("--faults")) {
    std::optional<FaultPlan> plan = FaultPlan::Parse(*faults, options.hosts, error);
    if (!plan) return std::nullopt;
    options.faults = *plan;
  }
  return options;
}

}  // namespace kelstore
