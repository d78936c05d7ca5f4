// Another program of the build run as a child process by a test: its standard streams sent to
// files or a pipe, its environment adjusted, and every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvelle::test {

struct ChildOptions {
  // Where the standard streams go: empty keeps this process's; otherwise a file, opened for
  // reading (stdin) or created afresh for writing (stdout, stderr). "/dev/null" discards.
  std::string stdin_path;
  std::string stdout_path;
  std::string stderr_path;
  // Sends stdout into a pipe that ReadFirstLine reads instead (stdout_path is not used then).
  bool stdout_pipe = false;
  // Set on top of this process's environment; an empty value removes the variable.
  std::map<std::string, std::string> env;
};

// One child process; it is killed when the process that started it dies. Not thread-safe: one
// test thread drives it, the thread that started it (the child is killed when that thread ends).
class ChildProcess final {
 public:
  // Starts `binary` with `args` (argv[0] is `binary`); started() tells whether a child could be
  // made. A child that cannot open its streams or run `binary` exits with status 127.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  ~ChildProcess();  // SIGKILL and reaped when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  // False once the child has ended; it is reaped then and Wait gives its status at once.
  bool Running();
  // Sends `signal` while the child runs; nothing once it has ended.
  void Signal(int signal);
  // The exit status (128 + the signal for a death by signal), or -1 when the child did not end
  // within `bound` (it is killed and reaped then) or never started.
  int Wait(std::chrono::milliseconds bound);
  // Signal(signal), then Wait(bound).
  int Stop(int signal, std::chrono::milliseconds bound);

  // With stdout_pipe: reads the pipe until a first whole line came, the child closed it or
  // `bound` passed, then closes the pipe. Returns all that arrived (possibly more than a line).
  std::string ReadFirstLine(std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  int status_ = -1;
  int stdout_pipe_ = -1;
};

struct ChildResult {
  int status = -1;  // as ChildProcess::Wait gives it
  std::string out;
  std::string err;
};

// Runs `binary` with `args` to its end, at most `bound` (then it is killed and the status is -1),
// and returns what it wrote to stdout and stderr. `options` gives stdin and the environment; its
// stdout and stderr settings are not used.
ChildResult RunChild(const std::string& binary, const std::vector<std::string>& args,
                     ChildOptions options, std::chrono::milliseconds bound);

// The URL of a first line "listening URL\n" as a server of the build prints it when it is ready
// to accept; empty when `line` does not start with such a line.
std::string ListeningUrl(const std::string& line);

}  // namespace orvelle::test
