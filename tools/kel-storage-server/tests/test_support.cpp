#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelstore::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> Argv(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct ChunkSource {
  const std::string* body;
  size_t piece;
  size_t position = 0;
};

size_t ReadPiece(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<ChunkSource*>(user);
  const size_t room = std::min(size * count, source->piece);
  const size_t n = std::min(room, source->body->size() - source->position);
  source->body->copy(buffer, n, source->position);
  source->position += n;
  return n;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kel-store-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ServerProcess::ServerProcess(std::vector<std::string> args) {
  static int counter = 0;
  log_path_ = (std::filesystem::temp_directory_path() /
               ("kel-store-log-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                  .string();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string binary = KEL_STORAGE_SERVER_PATH;
  std::vector<char*> argv = Argv(binary, args);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out[1], 1);
    ::dup2(log, 2);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd entry{out[0], POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const std::string prefix = "listening ";
  if (line.rfind(prefix, 0) == 0 && line.find('\n') != std::string::npos)
    url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGKILL);
  ::unlink(log_path_.c_str());
}

std::string ServerProcess::Log() const {
  return ReadFile(log_path_);
}

int ServerProcess::Stop(int signal, std::chrono::milliseconds bound) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  const Clock::time_point deadline = Clock::now() + bound;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return DecodeStatus(status);
}

int RunToExit(const std::vector<std::string>& args, std::string* stderr_text) {
  TempDir folder;
  const std::string log = folder.path() + "/stderr";
  const std::string binary = KEL_STORAGE_SERVER_PATH;
  std::vector<char*> argv = Argv(binary, args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(fd, 2);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  *stderr_text = ReadFile(log);
  return DecodeStatus(status);
}

HttpClient::HttpClient() : curl_(curl_easy_init()) {
  if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(curl_);
}

Response HttpClient::Perform(const std::string& url, const std::optional<std::string>& token) {
  Response response;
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
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // Without a size and with a read callback, curl sends the body chunked.
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, ReadPiece);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &source);
  }
  return Perform(url, token);
}

std::string RawExchange(const std::string& url, const std::string& bytes,
                        std::chrono::milliseconds wait, bool* closed) {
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
    const Clock::time_point deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

std::string JsonField(const std::string& json, const std::string& key) {
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(json, root, false) || !root.isObject()) return "";
  const Json::Value& value = root[key];
  if (value.isString()) return value.asString();
  if (value.isIntegral()) return std::to_string(value.asInt64());
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
    names.push_back(entry.path().filename().string());
  return names;
}

std::string Bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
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
