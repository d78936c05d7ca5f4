/*
 * Creates reproducible input files and runs the storage server as a child process for the tests.
 * The server picks its own port and prints it on stdout, from where the constructor takes the URL
 * that the clients use. Its stderr goes to a log file in a separate work folder, which the log
 * methods read afresh on each call.
 */
#include "KelTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KEL_STORAGE_SERVER_PATH
#error "the build names the storage server binary"
#endif

namespace kel_test {

void WriteRandomFile(const std::string& path, int64_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint32_t> block(16384);
  while (size > 0) {
    for (uint32_t& word : block) word = random();
    // The last block is cut to what is left: 1052897 bytes make 16 blocks of 65536 and one of
    // 4321.
    const int64_t n = std::min<int64_t>(size, block.size() * sizeof(uint32_t));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    size -= n;
  }
  // A stream's error state stays set, so one check after the loop covers every write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

StorageServer::StorageServer(std::vector<std::string> extraArgs)
    : logPath_(work_.path() + "/server.log") {
  std::vector<std::string> args = {"--root", root_.path(), "--bind", "127.0.0.1", "--port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  orvelle::test::ChildOptions options;
  options.stdout_pipe = true;
  options.stderr_path = logPath_;
  child_ = std::make_unique<orvelle::test::ChildProcess>(KEL_STORAGE_SERVER_PATH, args, options);
  if (!child_->started()) {
    ADD_FAILURE() << "cannot start " << KEL_STORAGE_SERVER_PATH;
    // url_ stays empty, so started() is false and the test can stop there.
    return;
  }
  // The first line on stdout: "listening http://127.0.0.1:PORT".
  const std::string line = child_->ReadFirstLine(std::chrono::seconds(20));
  url_ = orvelle::test::ListeningUrl(line);
  if (url_.empty()) ADD_FAILURE() << "storage server did not start: " << line << Log();
}

StorageServer::~StorageServer() {
  // Stops the child before the members, its root and work folders among them, are destroyed.
  if (child_) child_->Stop(SIGTERM, std::chrono::seconds(5));
}

std::string StorageServer::ObjectPath(const std::string& bucket, const std::string& object) const {
  return root_.path() + "/" + bucket + "/" + object;
}

std::string StorageServer::Log() const {
  return orvelle::test::ReadFile(logPath_);
}

std::vector<std::string> StorageServer::LogLines(const std::string& text, size_t atLeast) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    std::string line;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) lines.push_back(line);
    // With atLeast 0 the first look returns; at the deadline the lines found so far are returned,
    // even if too few.
    if (lines.size() >= atLeast || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kel_test
