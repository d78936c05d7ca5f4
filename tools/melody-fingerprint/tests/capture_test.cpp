// melody-fingerprint --capture from outside the process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "test_audio.h"

namespace melody_fingerprint {
namespace {

using testing::readBytes;
using testing::ScratchDir;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with `args` and, on top of this process's environment, `env` (an empty value
// removes the variable).
Result runTool(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env) {
  static ScratchDir capture;
  const std::string outPath = capture / "stdout", errPath = capture / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [name, value] : env) {
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(MELODY_FINGERPRINT_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Result r;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readBytes(outPath);
  r.err = readBytes(errPath);
  return r;
}

TEST(CaptureOptions, BadCaptureCommandLinesAreUsageErrors) {
  const std::vector<std::string> bad[] = {
      {"--capture", "2"},
      {"--capture", "16"},
      {"--capture", "-3"},
      {"--capture", "ten"},
      {"--capture"},
      {"--capture", "10", "--type", "4"},  // 12 s do not fit in 10
      {"--capture", "10", "file.wav"},
      {"--capture", "10", "--landmarks"},
      {"--capture", "10", "--raw"},
      {"--capture", "10", "--block", "512"},
      {"--capture", "10", "--json", "-o", "-"},
  };
  for (const auto& args : bad) {
    const Result r = runTool(args, {});
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("melody-fingerprint: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
}  // namespace melody_fingerprint
