// A small HTTP/1.1 server on 127.0.0.1 for the transport tests, on raw sockets so that a test
// can make it misbehave: stay silent, close at once, count connections, and see exactly what
// arrived, chunk by chunk, including a body that was cut off.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Filled by serve() on the thread of the connection. Tests get copies through requests(), so they
// can keep them without holding a lock.
struct received_request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::vector<size_t> chunk_sizes;  // empty for a body with Content-Length
  bool chunked = false;
  bool complete = false;  // the whole body (its last chunk, or Content-Length bytes) arrived
  int connection = 0;     // which accepted connection carried it, from 1

  // The value of the first field called `name` (any case), or "" with `found` false.
  std::string header(std::string name, bool* found = nullptr) const {
    // The cast matters: tolower is undefined for a negative char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [n, v] : headers) {
      std::string l = n;
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l == name) {
        if (found) *found = true;
        return v;
      }
    }
    if (found) *found = false;
    return {};
  }
  bool has_header(const std::string& name) const {
    bool found = false;
    header(name, &found);
    return found;
  }
};

// A default reply is a 200 with an empty body, so a handler sets only what its test is about. For
// silent and close the other members are ignored.
struct reply {
  enum kind_t { respond, silent, close } kind = respond;
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static reply of(kind_t k) {
    reply r;
    r.kind = k;
    return r;
  }
};

class test_http_server {
 public:
  using handler = std::function<reply(const received_request&)>;

  explicit test_http_server(handler h = {}) : handler_(std::move(h)) {
    // The port is left at 0, so the kernel picks a free one and servers can run side by side.
    // Without a handler each request gets the default reply.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the listener is ready to be polled.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~test_http_server() {
    // The order matters: the acceptor is joined first, so no worker can be added while the rest
    // are collected and joined.
    stop_ = true;
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(m_);
      // Moved out under the lock but joined without it, because a worker may still need m_ in
      // record(), and joining while holding it would deadlock.
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  int connections() const { return connections_.load(); }

  std::vector<received_request> requests() {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
  }

  // Waits (at most `limit`) until `n` requests have arrived, complete or not.
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }
  // Waits until `n` requests have been seen to their end (a body cut off counts).
  bool wait_for_finished(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return finished_ >= n; });
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // Wakes every 20 ms to look at stop_ again, so the destructor never waits for a client to
      // connect.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const int index = ++connections_;
      std::lock_guard<std::mutex> lock(m_);
      // One thread for each connection, so a silent one does not hold up the others.
      workers_.emplace_back([this, fd, index] {
        serve(fd, index);
        ::close(fd);
      });
    }
  }

  // Reads more bytes into `in`; false at end of stream, error or stop.
  bool fill(int fd, std::string& in) {
    char buf[65536];
    for (;;) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      // Only the 20 ms ran out: look at stop_ and wait again. A quiet client has no other time
      // limit.
      if (r == 0) continue;
      if (r < 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  // Takes one line without its CRLF and leaves the rest for the next reader: "5\r\nhello\r\n"
  // gives "5" and keeps "hello\r\n".
  bool read_line(int fd, std::string& in, std::string& line) {
    size_t eol;
    while ((eol = in.find("\r\n")) == std::string::npos)
      if (!fill(fd, in)) return false;
    line = in.substr(0, eol);
    in.erase(0, eol + 2);
    return true;
  }

  bool read_exact(int fd, std::string& in, size_t n, std::string& out) {
    while (in.size() < n)
      if (!fill(fd, in)) {
        // Hands over what did arrive, so a test can examine a body that was cut off: with 4 of 10
        // bytes received, out gains those 4 and the result is false.
        out += in;
        in.clear();
        return false;
      }
    out += in.substr(0, n);
    in.erase(0, n);
    return true;
  }

  void record(received_request r, bool finished) {
    std::lock_guard<std::mutex> lock(m_);
    if (finished) ++finished_;
    requests_.push_back(std::move(r));
    cv_.notify_all();
  }

  void serve(int fd, int index) {
    std::string in;
    // One round for each request, so that a client can reuse the connection. A connection that
    // ends before the headers are complete leaves no record.
    for (;;) {
      received_request r;
      r.connection = index;
      std::string line;
      if (!read_line(fd, in, line)) return;
      // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4
      // on.
      const size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
      r.method = line.substr(0, s1);
      r.target = line.substr(s1 + 1, s2 - s1 - 1);
      for (;;) {
        if (!read_line(fd, in, line)) return;
        if (line.empty()) break;
        const size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        // For an empty value no other character is found, and erase then clears the whole string.
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), value);
      }
      r.chunked = r.header("Transfer-Encoding") == "chunked";
      bool ok = true;
      if (r.chunked) {
        for (;;) {
          if (!read_line(fd, in, line)) {
            ok = false;
            break;
          }
          // Chunk sizes are hexadecimal: "1b59" is 7001.
          const size_t size = std::stoul(line, nullptr, 16);
          if (size == 0) {
            ok = read_line(fd, in, line);  // the empty trailer line
            break;
          }
          r.chunk_sizes.push_back(size);
          // A CRLF follows the data of each chunk and has to be consumed before the next size
          // line.
          if (!read_exact(fd, in, size, r.body) || !read_line(fd, in, line)) {
            ok = false;
            break;
          }
        }
      } else if (r.has_header("Content-Length")) {
        // With neither header there is no body, and the request counts as complete.
        ok = read_exact(fd, in, std::stoul(r.header("Content-Length")), r.body);
      }
      r.complete = ok;
      // Called without the lock on the thread of the connection, so calls for different
      // connections can overlap.
      const reply rep = handler_ ? handler_(r) : reply{};
      // Recorded before the reply is sent, so a client that has its response will find its request
      // in requests().
      record(r, true);
      if (!ok) return;
      if (rep.kind == reply::close) return;
      // Keeps the connection open without sending a byte until the server is destroyed.
      if (rep.kind == reply::silent) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " + rep.reason + "\r\n";
      for (const auto& [n, v] : rep.headers) out += n + ": " + v + "\r\n";
      // Tells the client where the body ends, so the connection can stay open for another request.
      out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n";
      out += rep.body;
      size_t sent = 0;
      while (sent < out.size()) {
        // May accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
        // into an error return and not a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    }
  }

  handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  // Guards workers_, requests_ and finished_; the flag and the connection count are atomic.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<received_request> requests_;
  size_t finished_ = 0;
};
