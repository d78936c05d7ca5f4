// Helpers for the kel-storage-server tests: the real server binary in a child process, and small
// HTTP clients (libcurl, and raw sockets for what curl will not send).
#pragma once

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kelstore::test {

using orvelle::test::ReadFile;
using orvelle::test::TempDir;

// The kel-storage-server binary started with the given arguments; the constructor waits for
// its "listening" line. Its stderr goes to a file in a temporary folder of its own, which
// Log() reads.
class ServerProcess final {
 public:
  explicit ServerProcess(std::vector<std::string> args);
  ~ServerProcess();  // SIGKILL when still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return !url_.empty(); }
  // "http://127.0.0.1:PORT", from the listening line.
  const std::string& url() const { return url_; }
  std::string Log() const;

  // Sends the signal and waits up to `bound` for the exit. Returns the exit status, 128 + the
  // signal for a death by signal, or -1 when it did not end in time (it is killed then).
  int Stop(int signal = SIGTERM, std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  TempDir log_dir_;
  std::string log_path_;
  orvelle::test::ChildProcess child_;
  bool stopped_ = false;
  std::string url_;
};

// Runs the binary to its end with the arguments; returns the exit status and its stderr.
int RunToExit(const std::vector<std::string>& args, std::string* stderr_text);

struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;  // 0 when no reply arrived
  std::string body;
};

// One libcurl easy handle; keeps its connection alive between requests, like the client does.
class HttpClient final {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // token: the x-kel-token value; std::nullopt sends no such header.
  Response Get(const std::string& url, const std::optional<std::string>& token = "t");
  // piece > 0 sends the body chunked, handed to curl in pieces of that size.
  Response Post(const std::string& url, const std::string& body,
                const std::optional<std::string>& token = "t", size_t piece = 0);

 private:
  Response Perform(const std::string& url, const std::optional<std::string>& token);
  CURL* curl_;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(10);
};

// Sends raw bytes on a new connection to url's host and port (then ends the sending side when
// `end_sending`), and reads until the server closes or `wait` passes. Returns what arrived;
// *closed tells whether the server closed.
std::string RawExchange(const std::string& url, const std::string& bytes,
                        std::chrono::milliseconds wait, bool* closed = nullptr,
                        bool end_sending = false);

// Percent-encodes like the upload client: letters, digits and -_.!~*'() pass.
std::string Encode(const std::string& text);

// The field of a flat JSON object as text ("" when absent), parsed with JsonCpp.
std::string JsonField(const std::string& json, const std::string& key);

bool Exists(const std::string& path);
// Names in a folder, without "." and "..".
std::vector<std::string> ListFolder(const std::string& path);

// Deterministic bytes for test data.
std::string Bytes(size_t size, uint32_t seed);

}  // namespace kelstore::test
