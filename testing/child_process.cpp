/*
 * Starts a program with fork and execve, follows it with waitpid and turns the way it ended into
 * one number. The constructor builds the arguments and environment before it forks; from then on
 * pid_ is positive only while there is a child left to reap, and the other methods go by that.
 * Running is where a status gets stored; Wait polls it, Stop signals first and then waits, and the
 * destructor kills what is left. RunChild adds a temporary folder and sends both output streams to
 * files there, so a child that writes a lot does not block on a full pipe.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "testing/files.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace orvelle::test {
namespace {

using Clock = std::chrono::steady_clock;

// Same convention as a shell: an exit with 3 gives 3, a death by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// This process's environment with `changes` applied, as "NAME=value" entries.
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
  // A map, so that a changed name replaces the inherited entry instead of appearing twice.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The first '=' ends the name; the value may hold more of them, so "A=b=c" becomes A with
    // "b=c".
    const size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// Builds the null-terminated array execve expects. The pointers reach into `texts`, which must
// outlive the array and stay unchanged while it is used.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: only async-signal-safe calls. Opens `path` onto `fd`
// (nothing for an empty path).
bool Redirect(int fd, const char* path, int flags) {
  if (*path == '\0') return true;
  const int opened = ::open(path, flags | O_CLOEXEC, 0600);
  if (opened == fd) return ::fcntl(fd, F_SETFD, 0) == 0;  // the slot was free: keep it on exec
  // The copy made by dup2 does not inherit O_CLOEXEC, so the stream survives exec while `opened`
  // itself is closed there.
  return opened >= 0 && ::dup2(opened, fd) >= 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const ChildOptions& options) {
  // All of this allocates, so it has to happen before the fork: in the child, another thread's
  // heap lock could be held for good.
  std::vector<std::string> argv_texts{binary};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = Environment(options.env);
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);

  int out[2] = {-1, -1};
  // With O_CLOEXEC the child keeps only its dup2 copy of the write end after exec.
  if (options.stdout_pipe && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // fork rather than posix_spawn, so that the child can ask to die with this process: a test that
  // crashes or is stopped by a sanitizer must not leave its children running.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid shows that case.
    if (::getppid() != parent) ::_exit(127);
    const bool redirected =
        Redirect(STDIN_FILENO, options.stdin_path.c_str(), O_RDONLY) &&
        (options.stdout_pipe ? ::dup2(out[1], STDOUT_FILENO) >= 0
                             : Redirect(STDOUT_FILENO, options.stdout_path.c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC)) &&
        Redirect(STDERR_FILENO, options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (redirected) ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  started_ = pid_ > 0;
  if (!started_) pid_ = -1;
  // This process must give up its own write end, or reading would not see end of file after the
  // child has gone.
  if (options.stdout_pipe) {
    ::close(out[1]);
    if (started_) {
      stdout_pipe_ = out[0];
    } else {
      ::close(out[0]);
    }
  }
}

ChildProcess::~ChildProcess() {
  if (stdout_pipe_ >= 0) ::close(stdout_pipe_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 at once while the child is alive.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = DecodeStatus(status);
  // After reaping, the system may give the number to another process; clearing it keeps Signal and
  // the destructor from hitting that one.
  pid_ = -1;
  return false;
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

// Polls every 5 ms. The child is looked at before the clock, so even a bound of zero collects one
// that has already ended.
int ChildProcess::Wait(std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  while (Running()) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // For a child reaped earlier this is the stored status, for one that never started the initial
  // -1.
  return status_;
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds bound) {
  Signal(signal);
  return Wait(bound);
}

std::string ChildProcess::ReadFirstLine(std::chrono::milliseconds bound) {
  std::string text;
  if (stdout_pipe_ < 0) return text;
  const Clock::time_point deadline = Clock::now() + bound;
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd entry{stdout_pipe_, POLLIN, 0};
    // Waits at most 100 ms at a time, then looks at the deadline again, so the call can outlast
    // `bound` by about that much.
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(stdout_pipe_, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(stdout_pipe_);
  // A later call finds no pipe and returns an empty string.
  stdout_pipe_ = -1;
  return text;
}

ChildResult RunChild(const std::string& binary, const std::vector<std::string>& args,
                     ChildOptions options, std::chrono::milliseconds bound) {
  // Declared before the child and so destroyed after it: the folder outlives the process that
  // writes into it.
  const TempDir folder("orvelle-run");
  options.stdout_pipe = false;
  options.stdout_path = folder.path() + "/stdout";
  options.stderr_path = folder.path() + "/stderr";
  ChildResult result;
  ChildProcess child(binary, args, options);
  if (!child.started()) return result;
  result.status = child.Wait(bound);
  result.out = ReadFile(options.stdout_path);
  result.err = ReadFile(options.stderr_path);
  return result;
}

std::string ListeningUrl(const std::string& line) {
  const std::string prefix = "listening ";
  const size_t end = line.find('\n');
  // A line without its newline is refused, since its URL may be cut short.
  if (line.rfind(prefix, 0) != 0 || end == std::string::npos) return "";
  return line.substr(prefix.size(), end - prefix.size());
}

}  // namespace orvelle::test
