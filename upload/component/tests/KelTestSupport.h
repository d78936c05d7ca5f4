// Helpers for the upload component's tests: temporary folders, files, SHA-256 digests and the
// development storage service in a child process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kel_test {

using orvelle::test::Sha256OfFile;
using orvelle::test::TempDir;

// Writes `size` pseudo-random bytes (from `seed`) to `path`.
void WriteRandomFile(const std::string& path, int64_t size, uint32_t seed);

// kel-storage-server on 127.0.0.1 with a port of its own choosing, a fresh root and the extra
// arguments given; the constructor waits for its "listening" line (and fails the test without
// one). Its request log (stderr) goes to a file that Log() reads.
class StorageServer final {
 public:
  explicit StorageServer(std::vector<std::string> extraArgs = {});
  ~StorageServer();
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;

  bool started() const { return !url_.empty(); }
  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  std::string LbsUrl() const { return url_ + "/lbs"; }
  const std::string& root() const { return root_.path(); }
  // Where a complete upload of `object` into `bucket` lands.
  std::string ObjectPath(const std::string& bucket, const std::string& object) const;
  // The request log so far, one line per request.
  std::string Log() const;
  // Lines of the log that contain `text`, read once there are at least `atLeast` of them or 5 s
  // have passed. The server writes a request's line just after its response, so a client that
  // has its answer can look before the line is there: ask for the count you expect.
  std::vector<std::string> LogLines(const std::string& text, size_t atLeast = 0) const;

 private:
  TempDir root_;
  TempDir work_;
  std::string logPath_;
  std::unique_ptr<orvelle::test::ChildProcess> child_;
  std::string url_;
};

}  // namespace kel_test
