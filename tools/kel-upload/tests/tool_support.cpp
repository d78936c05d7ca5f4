/*
 * Starts the storage server and the upload tool as child processes and gathers what the tool
 * printed and how it ended. Ordinary runs go through ChildProcess with output sent to numbered
 * files, which are read once the tool has ended. Runs on a terminal or with a broken standard
 * output need streams set up by hand, so they fork, set the environment in the child and decode
 * the wait status here. The remaining helpers make repeatable input files and look into text and
 * state files.
 */
#include "tool_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kel_upload_test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow from `binary` and `args`, so both must outlive the result; callers keep the
// binary path in a named string for this reason. execv needs the closing null pointer and takes
// non-const pointers, hence the casts.
std::vector<char*> Argv(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A death by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Standard output is a pipe because the StorageServer constructor reads the server's address from
// its first line.
orvelle::test::ChildOptions ServerOptions() {
  orvelle::test::ChildOptions options;
  options.stdout_pipe = true;
  options.stderr_path = "/dev/null";
  return options;
}

std::vector<std::string> ServerArgs(const std::string& root,
                                    const std::vector<std::string>& extra) {
  // Port 0 lets the system pick a free port, so servers do not collide; the real number is known
  // only from the line the server prints.
  std::vector<std::string> args = {"--root", root, "--bind", "127.0.0.1", "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

orvelle::test::ChildOptions ToolOptions(const std::string& out_path, const std::string& err_path,
                                        const std::map<std::string, std::string>& env) {
  orvelle::test::ChildOptions options;
  options.stdin_path = "/dev/null";
  options.stdout_path = out_path;
  options.stderr_path = err_path;
  options.env = env;
  return options;
}

// The counter runs on across folders and kinds of run, so several runs in one folder never share
// output files.
std::string NewRunStem(const std::string& folder) {
  static int counter = 0;
  return folder + "/run" + std::to_string(++counter);
}

}  // namespace

StorageServer::StorageServer(const std::string& root, const std::vector<std::string>& extra)
    : child_(KEL_STORAGE_SERVER_PATH, ServerArgs(root, extra), ServerOptions()) {
  // Blocks for up to 20 seconds for that first line.
  url_ = orvelle::test::ListeningUrl(child_.ReadFirstLine(std::chrono::seconds(20)));
}

StorageServer::~StorageServer() {
  Kill();
}

void StorageServer::Kill() {
  // SIGKILL cannot be caught, so the server ends as in a crash, with no chance to tidy up.
  child_.Stop(SIGKILL, std::chrono::seconds(10));
}

// stem_ is declared before child_ and so is initialised first; the output paths passed to the
// child depend on that order.
ToolProcess::ToolProcess(const std::string& folder, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env)
    : stem_(NewRunStem(folder)),
      child_(KEL_UPLOAD_PATH, args, ToolOptions(stem_ + ".out", stem_ + ".err", env)) {}

int ToolProcess::Wait(std::chrono::milliseconds bound) {
  return child_.Wait(bound);
}

std::string ToolProcess::Stdout() const {
  return ReadFile(stem_ + ".out");
}

std::string ToolProcess::Stderr() const {
  return ReadFile(stem_ + ".err");
}

ToolRun RunTool(const std::string& folder, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
  ToolProcess tool(folder, args, env);
  ToolRun run;
  // The wait must come before the reads, since the files are complete only when the tool has
  // ended.
  run.exit = tool.Wait();
  run.out = tool.Stdout();
  run.err = tool.Stderr();
  return run;
}

// Called only in a forked child, just before execv, so the test's own environment stays as it was.
static void SetEnvironment(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

ToolRun RunToolOnTerminal(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, int columns) {
  const std::string binary = KEL_UPLOAD_PATH;
  std::vector<char*> argv = Argv(binary, args);
  int terminal = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  // The child gets the new terminal as its three standard streams. The window size is handed over
  // here so that it is already set when the tool starts.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    SetEnvironment(env);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ToolRun run;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    pollfd entry{terminal, POLLIN, 0};
    // The 100 ms limit brings the loop back to its deadline check even when the tool prints
    // nothing.
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the tool and its terminal are gone
    run.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.exit = Decode(status);
  return run;
}

ToolRun RunToolWithBrokenStdout(const std::string& folder, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
  const std::string binary = KEL_UPLOAD_PATH;
  // Only stderr gets a file; the `out` of the result stays empty.
  const std::string errPath = NewRunStem(folder) + ".err";
  std::vector<char*> argv = Argv(binary, args);
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  ::close(pipeEnds[0]);
  // The read end is closed before the fork, so neither process holds it and the tool's first write
  // already fails.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    // The streams are moved onto the standard descriptor numbers, which stay open across execv. If
    // any step fails, the child leaves with 127, the same status as for a failed execv.
    if (err < 0 || in < 0 || ::dup2(pipeEnds[1], STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0 || ::dup2(in, STDIN_FILENO) < 0)
      ::_exit(127);
    SetEnvironment(env);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  ToolRun run;
  int status = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  // A result of 0 means the tool is still running. It is polled every 5 ms, and after 60 seconds
  // it is killed and reaped, which Decode reports as 137.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.exit = Decode(status);
  run.err = ReadFile(errPath);
  return run;
}

// The same seed gives the same bytes. Data goes out in blocks of 8192 words of 8 bytes, 64 KiB,
// with the last one cut short: 100000 bytes are written as 65536 and 34464.
void WriteFile(const std::string& path, int64_t size, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(8192);
  for (int64_t left = size; left > 0;) {
    for (uint64_t& word : block) word = random();
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The match includes the "=" and must begin the line, so a key that is only the start or end of
// another does not match. The first match wins, and the value is returned as written, with its
// escapes.
std::string StateValue(const std::string& path, const std::string& key) {
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace kel_upload_test
