// Helpers for the kel-upload end-to-end tests: the real storage server and the real tool in
// child processes, and files compared by SHA-256.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kel_upload_test {

using orvelle::test::ReadFile;
using orvelle::test::TempDir;

// kel-storage-server on 127.0.0.1 with a free port and the given extra arguments; the
// constructor waits for its "listening" line (url() is empty when it never came).
class StorageServer final {
 public:
  StorageServer(const std::string& root, const std::vector<std::string>& extra = {});
  ~StorageServer();  // SIGKILL; the sessions it answered for are on disk already
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;
  const std::string& url() const { return url_; }
  std::string lbs() const { return url_ + "/lbs"; }
  void Kill();

 private:
  orvelle::test::ChildProcess child_;
  std::string url_;
};

// One run of kel-upload. The environment is the test's own plus `env` (an empty value unsets
// the variable); stdout and stderr are collected into files of `folder`.
class ToolProcess final {
 public:
  ToolProcess(const std::string& folder, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env);
  // SIGKILL when still running.
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  bool running() { return child_.Running(); }
  void Signal(int signal) { child_.Signal(signal); }
  // The exit status (128 + the signal for a death by signal), or -1 when it did not end
  // within `bound` (it is killed then).
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(60));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string stem_;  // the files are stem_ + ".out" and stem_ + ".err"
  orvelle::test::ChildProcess child_;
};

struct ToolRun {
  int exit = -1;
  std::string out;
  std::string err;
};
ToolRun RunTool(const std::string& folder, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);

// Runs kel-upload to its end with all three standard streams on a new pseudo-terminal of
// `columns` columns; returns the exit status and everything written to the terminal.
ToolRun RunToolOnTerminal(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, int columns = 80);

// Runs kel-upload to its end with standard output a pipe that nobody reads (its read end is
// closed, so every write fails); stderr is collected into a file of `folder`.
ToolRun RunToolWithBrokenStdout(const std::string& folder, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env);

// Deterministic pseudo-random bytes.
void WriteFile(const std::string& path, int64_t size, uint32_t seed);
bool Exists(const std::string& path);
// Lowercase hex SHA-256 of the file's bytes ("" when it cannot be read).
inline std::string Sha256(const std::string& path) {
  return orvelle::test::Sha256OfFile(path);
}
// The value of `key` in a key=value file ("" when absent).
std::string StateValue(const std::string& path, const std::string& key);
// How many times `needle` occurs in `text`.
int Count(const std::string& text, const std::string& needle);

}  // namespace kel_upload_test
