// kel-storage-server: a development storage service for the resumable upload protocol. It
// answers the load-balancing query, the offset query and part uploads on every upload host it
// offers (/h/0 .. /h/N-1, all in this process), keeps sessions on disk under --root, and can
// inject failures for testing clients.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_server.h"
#include "options.h"
#include "session_store.h"
#include "storage_service.h"
#include "tool_output.h"

namespace {

int g_stop_write_fd = -1;

void OnStopSignal(int) {
  // Only async-signal-safe work: the stop pipe stays readable from now on and wakes every poll.
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_stop_write_fd, &byte, 1);
}

constexpr char kTool[] = "kel-storage-server";

// Exit status 2 is a command line that cannot be served (also a folder that turns out unusable
// or an address that is none), 1 a failure to listen or while running.
int Fail(int code, const std::string& message) {
  if (code == orvelle_tool::kExitUsage) {
    orvelle_tool::printUsageError(kTool, message);
  } else {
    orvelle_tool::printError(kTool, message);
  }
  return code;
}

// What -v shows before the server starts: the settings as parsed (never the token itself).
void DescribeConfiguration(const kelstore::ServerOptions& options, const std::string& root) {
  const std::string& faults = options.faultSpec;
  const std::string lines[] = {
      "root " + root,
      "upload hosts " + std::to_string(options.hosts),
      "advertise " + (options.advertise.empty()
                          ? std::string("none (replies name the address a request came in on)")
                          : options.advertise),
      std::string("token ") + (options.token ? "required (--token)" : "any non-empty one"),
      "faults " + (faults.empty() ? std::string("none") : faults),
  };
  for (const std::string& line : lines) orvelle_tool::printError(kTool, line);
}

}  // namespace

int main(int argc, char** argv) {
  // Signals first, so that a stop request that comes early still ends the process cleanly.
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return Fail(1, std::string("pipe: ") + std::strerror(errno));
  g_stop_write_fd = stop_pipe[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  const std::optional<kelstore::ServerOptions> options =
      kelstore::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) return Fail(orvelle_tool::kExitUsage, error);
  if (options->help) return orvelle_tool::printAndExit(kTool, kelstore::UsageText());
  if (options->version) return orvelle_tool::printAndExit(kTool, orvelle_tool::versionLine(kTool));

  std::string root;
  try {
    std::filesystem::create_directories(options->root);
    root = std::filesystem::canonical(options->root).string();
    if (!std::filesystem::is_directory(root)) return Fail(2, "--root is not a folder");
  } catch (const std::filesystem::filesystem_error& e) {
    return Fail(2, std::string("--root: ") + e.code().message());
  }

  try {
    kelstore::SessionStore store(root);
    kelstore::FaultPlan faults = options->faults;
    kelstore::StorageService service({options->hosts, options->token, options->advertise}, &store,
                                     &faults);
    kelstore::HttpServer server(
        options->bind, options->port, stop_pipe[0],
        [&service](kelstore::Exchange& exchange) { service.Handle(exchange); },
        [](const std::string& line) {
          const std::string text = line + "\n";
          std::fwrite(text.data(), 1, text.size(), stderr);
        });
    if (options->verbose) DescribeConfiguration(*options, root);
    // The second line is what a client is given (kel-upload --lbs URL).
    const std::string ready = "listening http://" + server.authority() +
                              "\nload-balancing URL: http://" + server.authority() + "/lbs\n";
    if (!orvelle_tool::writeAll(stdout, ready) || !orvelle_tool::flushStdout())
      return Fail(1, std::string("cannot write standard output: ") + std::strerror(errno));
    server.Run();
  } catch (const std::invalid_argument& e) {
    return Fail(2, e.what());
  } catch (const std::exception& e) {
    return Fail(1, e.what());
  }
  return 0;
}
