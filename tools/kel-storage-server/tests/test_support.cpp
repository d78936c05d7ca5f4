/*
 * Starts and stops the server binary as a child process, talks to it through libcurl or a bare TCP
 * socket, and offers small helpers for checking replies and files. HttpClient's Get and Post first
 * set the options for their method on one shared curl handle, then Perform adds the rest, runs the
 * transfer and resets the handle, so no option leaks into the next request. RawExchange bypasses
 * curl for requests that curl would not send, such as truncated bodies or broken chunk framing.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kelstore::test {
namespace {

using Clock = std::chrono::steady_clock;

// Curl write callback. Returning anything but the full byte count would make curl abort the
// transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The body is only pointed to, so it must outlive the transfer. A piece of 0 would end the upload
// at once; Post uses this source only for other values.
struct ChunkSource {
  const std::string* body;
  size_t piece;
  size_t position = 0;
};

// Hands curl at most one piece per call, and 0 once the body is used up, which ends the upload. A
// 300000-byte body with piece 4099 gives 73 full pieces and a last one of 773 bytes, if the buffer
// has room for each.
size_t ReadPiece(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<ChunkSource*>(user);
  const size_t room = std::min(size * count, source->piece);
  const size_t n = std::min(room, source->body->size() - source->position);
  source->body->copy(buffer, n, source->position);
  source->position += n;
  return n;
}

orvelle::test::ChildOptions ServerOptions(const std::string& log_path) {
  orvelle::test::ChildOptions options;
  options.stdout_pipe = true;
  options.stderr_path = log_path;
  return options;
}

}  // namespace

// Each initialiser uses the one before it, so the class must declare log_dir_, log_path_ and
// child_ in this order. The body then waits up to 20 seconds for the line that carries the
// listening address.
ServerProcess::ServerProcess(std::vector<std::string> args)
    : log_dir_("kel-store-log"),
      log_path_(log_dir_.path() + "/server.log"),
      child_(KEL_STORAGE_SERVER_PATH, args, ServerOptions(log_path_)) {
  url_ = orvelle::test::ListeningUrl(child_.ReadFirstLine(std::chrono::seconds(20)));
}

ServerProcess::~ServerProcess() {
  if (!stopped_) Stop(SIGKILL);
}

std::string ServerProcess::Log() const {
  return ReadFile(log_path_);
}

// Returns -1 if the child never started or was already stopped. The flag is set before the signal
// is sent, so the destructor does not stop the child a second time.
int ServerProcess::Stop(int signal, std::chrono::milliseconds bound) {
  if (stopped_ || !child_.started()) return -1;
  stopped_ = true;
  return child_.Stop(signal, bound);
}

int RunToExit(const std::vector<std::string>& args, std::string* stderr_text) {
  const orvelle::test::ChildResult run = orvelle::test::RunChild(
      KEL_STORAGE_SERVER_PATH, args, orvelle::test::ChildOptions{}, std::chrono::minutes(2));
  *stderr_text = run.err;
  return run.status;
}

HttpClient::HttpClient() : curl_(curl_easy_init()) {
  if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(curl_);
}

Response HttpClient::Perform(const std::string& url, const std::optional<std::string>& token) {
  Response response;
  // An empty "Expect:" removes the header curl may add by itself, which would make it wait for a
  // 100 Continue before sending a body.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (token) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = token->empty() ? "x-kel-token;" : "x-kel-token: " + *token;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);  // send ".." segments as they are
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  response.code = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle refers to this list without owning it, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_reset(curl_);  // keeps the connection cache
  return response;
}

Response HttpClient::Get(const std::string& url, const std::optional<std::string>& token) {
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return Perform(url, token);
}

Response HttpClient::Post(const std::string& url, const std::string& body,
                          const std::optional<std::string>& token, size_t piece) {
  curl_easy_setopt(curl_, CURLOPT_POST, 1L);
  ChunkSource source{&body, piece};
  if (piece == 0) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets the body contain zero bytes; without it curl would take the length
    // with strlen. Curl does not copy the data, but body outlives Perform.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // Without a size and with a read callback, curl sends the body chunked.
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, ReadPiece);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &source);
  }
  return Perform(url, token);
}

// Sends the bytes as given and collects the answer until the peer closes or the wait runs out, so
// a connection kept open costs the whole wait. A failed connect returns an empty string with
// closed left false.
std::string RawExchange(const std::string& url, const std::string& bytes,
                        std::chrono::milliseconds wait, bool* closed, bool end_sending) {
  const size_t colon = url.rfind(':');
  const std::string host = url.substr(7, colon - 7);
  const int port = std::stoi(url.substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  std::string received;
  if (closed) *closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Closes only the sending side: the server sees the end of the request, while its answer can
    // still be read.
    if (end_sending) ::shutdown(fd, SHUT_WR);
    const Clock::time_point deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast rounds down, so adding 1 keeps the last fraction of a millisecond from becoming a
      // zero timeout and a busy loop. A timeout or an interrupted poll goes back to the deadline
      // check.
      if (::poll(&entry, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      received.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

// Escapes "/" too, so an object name stays one path segment: "a/b 1" becomes "a%2Fb%201". The
// unsigned char keeps bytes above 127 valid for isalnum and as indexes into kHex.
std::string Encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Numbers come back as decimal text, so 1000 and "1000" compare alike. Text that does not parse, a
// missing key or a value of another type gives an empty string.
std::string JsonField(const std::string& json, const std::string& key) {
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(json, root, false) || !root.isObject()) return "";
  const Json::Value& value = root[key];
  if (value.isString()) return value.asString();
  if (value.isIntegral()) return std::to_string(value.asInt64());
  return "";
}

bool Exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

// Lists one level only, in no particular order. A folder that cannot be opened gives an empty
// list, the same as an empty folder.
std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
    names.push_back(entry.path().filename().string());
  return names;
}

std::string Bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // Adding 1 gives seed 0 a non-zero start; from zero, the xorshift steps below would yield only
  // zeros. The same size and seed always give the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace kelstore::test
