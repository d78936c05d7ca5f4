#include "http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "log_text.h"
#include "request_reader.h"

namespace kelstore {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStallBoundMs = 120'000;  // a stall fault outlasts a client's stall time-out
constexpr int kLingerMs = 2'000;        // reading on after an early reply, see Linger
constexpr uint64_t kLingerBytes = 64ull << 20;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kAcceptPauseMs = 50;  // after accept ran out of descriptors or memory
// How long a worker that answered waits for the next request on the same connection before it
// hands the connection back to the loop.
constexpr int kNextRequestWaitMs = 2;
// Descriptors kept free of connections: the listener, the loop's own, and the files a request
// opens (its part, the session state and the folders it syncs).
constexpr rlim_t kSpareDescriptors = 64;
constexpr rlim_t kDescriptorsPerConnection = 2;

std::string FormatAuthority(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    // Brackets keep the colons of the address apart from the one before the port.
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  port = ntohs(v4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// On an accepted socket this is the address the client reached, even if the server listens on a
// wildcard address. On the listening socket it shows the port the kernel chose when port 0 was
// asked for.
std::string LocalAuthorityOf(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
  return FormatAuthority(address);
}

bool Readable(int fd) {
  // A time-out of 0 only looks and does not wait.
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

Clock::time_point After(Clock::time_point from, int64_t ms) {
  return from + std::chrono::milliseconds(ms);
}

double MsSince(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// How many connections the open-file limit leaves room for, after raising the soft limit as
// far as wanted connections need and the hard limit allows.
size_t ConnectionsTheFileLimitAllows(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t needed = kSpareDescriptors + kDescriptorsPerConnection * wanted;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  if (limit.rlim_cur <= kSpareDescriptors + kDescriptorsPerConnection) return 1;
  return static_cast<size_t>((limit.rlim_cur - kSpareDescriptors) / kDescriptorsPerConnection);
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

// Head and JSON body of a reply, in one piece so that it leaves in one write.
std::string ReplyText(int status, std::string_view json, bool keep) {
  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  if (body_allowed) {
    text +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n";
  }
  text += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (body_allowed) text += json;
  return text;
}

// The socket of one connection with its read buffer and the request being read. Used by one
// thread at a time: the loop's, or the thread that serves its request. Waits are bounded, and
// give up as soon as the stop descriptor turns readable.
class Connection final {
 public:
  enum class Io { kOk, kEof, kTimeout, kStopped, kError, kAgain };

  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The connection owns fd_; stop_fd_ is shared with the server and stays open.
  ~Connection() { ::close(fd_); }

  int fd() const { return fd_; }
  const char* data() const { return buffer_.data() + start_; }
  size_t pending() const { return buffer_.size() - start_; }
  std::string_view view() const { return {data(), pending()}; }
  void Consume(size_t n) { start_ += n; }
  // Bytes read from the socket since the connection opened.
  uint64_t received() const { return received_; }

  // The request being read: made by the loop at its first byte, ended by the serving thread.
  std::unique_ptr<RequestReader> request;
  bool served_before = false;  // a request on it was answered (a later one is kept alive)

  // One read without waiting (the socket is non-blocking) into scratch; what came is appended.
  Io ReadNow(char* scratch, size_t size) {
    const ssize_t n = ::recv(fd_, scratch, size, 0);
    if (n > 0) {
      Compact();
      buffer_.append(scratch, static_cast<size_t>(n));
      received_ += static_cast<uint64_t>(n);
      return Io::kOk;
    }
    if (n == 0) return Io::kEof;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Io::kAgain : Io::kError;
  }

  // Reads what arrives within timeout_ms and appends it to the buffer.
  Io Fill(int timeout_ms) {
    Compact();
    const Clock::time_point deadline = After(Clock::now(), timeout_ms);
    while (true) {
      pollfd entries[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int ready = ::poll(entries, 2, RemainingMs(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Io::kError;
      }
      if (ready == 0) return Io::kTimeout;
      if (entries[1].revents != 0) return Io::kStopped;
      const size_t old_size = buffer_.size();
      buffer_.resize(old_size + kReadChunk);
      const ssize_t n = ::recv(fd_, buffer_.data() + old_size, kReadChunk, 0);
      buffer_.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n > 0) {
        received_ += static_cast<uint64_t>(n);
        return Io::kOk;
      }
      if (n == 0) return Io::kEof;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
    }
  }

  bool WriteAll(std::string_view data, int timeout_ms) {
    const Clock::time_point deadline = After(Clock::now(), timeout_ms);
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd entries[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
      const int ready = ::poll(entries, 2, RemainingMs(deadline));
      if (ready == 0 || entries[1].revents != 0) return false;
      if (ready < 0 && errno != EINTR) return false;
    }
    return true;
  }

  // Waits, reading nothing, until the peer hangs up, the server stops or bound_ms pass.
  void StaySilent(int bound_ms) {
    const Clock::time_point deadline = After(Clock::now(), bound_ms);
    while (true) {
      // Only POLLRDHUP is asked for: arriving bytes must not end the wait.
      pollfd entries[2] = {{fd_, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
      const int ready = ::poll(entries, 2, RemainingMs(deadline));
      if (ready < 0 && errno == EINTR) continue;
      return;
    }
  }

  // After a reply sent before the body was read: stop sending, then read and drop what the
  // client still sends for a short while. Closing at once could make the kernel reset the
  // connection and throw away the reply before the client reads it.
  void Linger() {
    ::shutdown(fd_, SHUT_WR);
    const Clock::time_point deadline = After(Clock::now(), kLingerMs);
    uint64_t dropped = 0;
    while (dropped < kLingerBytes) {
      Discard();
      const int left = RemainingMs(deadline);
      if (left == 0 || Fill(left) != Io::kOk) return;
      dropped += pending();
    }
  }

  void Discard() {
    buffer_.clear();
    start_ = 0;
  }

  // Drops what was consumed, and the room a large body read left behind, so that a connection
  // that waits between requests holds no more memory than its unread bytes.
  void Compact() {
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    if (buffer_.capacity() > 2 * kReadChunk && buffer_.size() < kReadChunk) buffer_.shrink_to_fit();
  }

 private:
  int fd_;
  int stop_fd_;
  std::string buffer_;
  size_t start_ = 0;
  uint64_t received_ = 0;
};

class HttpExchange final : public Exchange {
 public:
  HttpExchange(Connection& connection, RequestReader& reader, int stop_fd,
               const ServerLimits& limits)
      : connection_(connection), reader_(reader), stop_fd_(stop_fd), limits_(limits) {
    method_ = std::string(reader_.Method());
    target_ = std::string(reader_.Target());
    keep_alive_ = reader_.KeepAlive();
    expect_continue_ = reader_.ExpectContinue();
    if (reader_.BodyDone()) body_result_ = BodyResult::kComplete;
  }

  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  std::vector<std::string> HeaderValues(std::string_view name) const override {
    return reader_.HeaderValues(name);
  }
  std::optional<uint64_t> ContentLength() const override { return reader_.ContentLength(); }
  std::string LocalAuthority() const override { return LocalAuthorityOf(connection_.fd()); }

  BodyResult ReadBody(uint64_t limit, const BodySink& sink) override {
    if (body_result_) return *body_result_;
    body_result_ = ReadBodyOnce(limit, sink);
    bytes_in_ = reader_.BodyBytes();
    return *body_result_;
  }

  void Reply(int status, std::string_view json) override {
    if (answered_) return;
    answered_ = true;
    if (lose_reply_) {
      withheld_status_ = status;
      return;
    }
    keep_ = keep_alive_ && body_result_ == BodyResult::kComplete && !Readable(stop_fd_);
    const bool body_allowed = status >= 200 && status != 204 && status != 304;
    sent_status_ = status;
    if (!connection_.WriteAll(ReplyText(status, json, keep_), limits_.write_timeout_ms)) {
      keep_ = false;
      return;
    }
    bytes_out_ = body_allowed ? json.size() : 0;
    linger_ = body_result_ != BodyResult::kComplete;
  }

  void CloseWithoutReply() override { answered_ = true; }

  void Stall() override {
    // keep_ and linger_ stay false, so the connection closes right after the silence.
    answered_ = true;
    connection_.StaySilent(kStallBoundMs);
  }

  void NoteFault(std::string name) override { fault_ = std::move(name); }
  void LoseReply() override { lose_reply_ = true; }

  // Called by the server after the handler: makes sure the request got an answer.
  void Finish() {
    // Reached unanswered when the handler threw or returned without an answer.
    if (!answered_) Reply(500, "{\"error\":\"no answer\"}");
  }
  bool keep() const { return keep_; }
  bool linger() const { return linger_; }

  LogEntry Entry(double milliseconds) const {
    LogEntry entry;
    entry.method = method_;
    entry.target = target_;
    // Stays 0 when no reply was sent.
    entry.status = sent_status_;
    entry.withheld_status = withheld_status_;
    entry.bytes_in = bytes_in_;
    entry.bytes_out = bytes_out_;
    entry.milliseconds = milliseconds;
    entry.fault = fault_;
    return entry;
  }

 private:
  // The body's time: its grace, one second more for every min_body_rate bytes that arrived
  // (the connection's bytes, chunk framing included), and never more than body_stall_ms after
  // the last byte. A client that trickles is cut off however often it sends.
  BodyResult ReadBodyOnce(uint64_t limit, const BodySink& sink) {
    if (expect_continue_ &&
        !connection_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", limits_.write_timeout_ms))
      return BodyResult::kBroken;
    reader_.StartBody(limit, &sink);
    const Clock::time_point start = Clock::now();
    const uint64_t received_at_start = connection_.received();
    Clock::time_point last_byte = start;
    using Status = RequestReader::Status;
    Status status = Status::kNeedMore;
    while (true) {
      if (connection_.pending() > 0) {
        connection_.Consume(reader_.PutBody(connection_.view(), &status));
        if (status != Status::kNeedMore) break;
      }
      Clock::time_point deadline = After(last_byte, limits_.body_stall_ms);
      if (limits_.min_body_rate > 0) {
        const uint64_t earned_ms =
            (connection_.received() - received_at_start) * 1000 / limits_.min_body_rate;
        deadline = std::min(
            deadline, After(start, limits_.body_grace_ms + static_cast<int64_t>(std::min<uint64_t>(
                                                               earned_ms, 1ull << 40))));
      }
      const int left = RemainingMs(deadline);
      const Connection::Io io = left > 0 ? connection_.Fill(left) : Connection::Io::kTimeout;
      if (io == Connection::Io::kEof) {
        if (reader_.PutEof() == Status::kDone) return BodyResult::kComplete;
        return BodyResult::kBroken;
      }
      if (io != Connection::Io::kOk) return BodyResult::kBroken;
      last_byte = Clock::now();
    }
    switch (status) {
      case Status::kDone:
        return BodyResult::kComplete;
      case Status::kTooLarge:
        return BodyResult::kTooLarge;
      case Status::kSinkFailed:
        return BodyResult::kSinkFailed;
      default:
        return BodyResult::kMalformed;
    }
  }

  Connection& connection_;
  RequestReader& reader_;
  int stop_fd_;
  const ServerLimits& limits_;
  std::string method_;
  std::string target_;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  std::optional<BodyResult> body_result_;
  bool answered_ = false;
  bool lose_reply_ = false;
  bool keep_ = false;
  bool linger_ = false;
  int sent_status_ = 0;
  int withheld_status_ = 0;
  uint64_t bytes_in_ = 0;
  uint64_t bytes_out_ = 0;
  std::string fault_;
};

// A thread that serves one request.
struct Worker {
  std::thread thread;
  std::list<std::unique_ptr<Worker>>::iterator self;
};

// A connection whose request a worker has finished with, on its way back to the loop.
struct Returned {
  Worker* worker;
  std::unique_ptr<Connection> connection;
  bool keep;
};

}  // namespace

// The event loop: owns every connection that no worker holds, in three lists by what it waits
// for. Each list is in the order its connections entered it, and all of a list's entries wait
// equally long, so the first entry is always the next to expire. Only Run's thread touches it.
class HttpServer::Loop final {
 public:
  explicit Loop(HttpServer& server) : server_(server), limits_(server.limits_) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    // Also when Run ended with an exception: workers finish their requests (every wait of
    // theirs is bounded) and hand their connections to returned_, which goes with the loop.
    for (auto& worker : workers_) worker->thread.join();
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void Run();

 private:
  enum class Phase {
    kIdle,    // no byte of a request yet
    kHeader,  // a request's header is arriving
    kLinger,  // turned away: reading and dropping what still comes, then closing
  };
  struct Slot {
    std::unique_ptr<Connection> connection;
    Phase phase = Phase::kIdle;
    Clock::time_point since;  // entered its phase
    uint64_t dropped = 0;     // while lingering
    std::list<Slot>::iterator self;
  };

  std::list<Slot>& ListOf(Phase phase) {
    return phase == Phase::kIdle ? idle_ : phase == Phase::kHeader ? header_ : linger_;
  }
  bool NearlyFull() const { return open_ * 8 >= limits_.max_connections * 7; }

  void Watch(int fd, uint32_t events, void* tag, int op);
  void Adopt(std::unique_ptr<Connection> connection);
  void MoveTo(Slot& slot, Phase phase);
  void Close(Slot& slot);
  void Accept();
  void OnReadable(Slot& slot);
  void Parse(Slot& slot);
  void Dispatch(Slot& slot);
  void Reject(Slot& slot, int status, const std::string& json, double milliseconds);
  void TakeReturned();
  void Expire();
  int NextTimeoutMs() const;
  void UpdateListening();
  // On a worker's thread: serves the connection's request (and those that follow at once),
  // then hands the connection back.
  void Serve(Worker* worker, std::unique_ptr<Connection> connection);
  // Serves the request whose header the connection's reader holds; true to keep the connection.
  bool ServeOne(Connection& connection);
  // Whether the next request's header is complete within kNextRequestWaitMs. Otherwise the
  // reader keeps what came of it, for the loop to go on with.
  bool NextHeaderAtOnce(Connection& connection);
  void Hand(Returned returned);

  HttpServer& server_;
  const ServerLimits& limits_;
  int epoll_fd_ = -1;
  std::list<Slot> idle_, header_, linger_;
  std::list<std::unique_ptr<Worker>> workers_;
  size_t open_ = 0;  // connections in the lists and in workers
  bool listening_ = true;
  Clock::time_point accept_paused_until_{};
  std::vector<char> scratch_ = std::vector<char>(kReadChunk);
  char listen_tag_ = 0, stop_tag_ = 0, wake_tag_ = 0;
  int wake_fd_ = -1;  // eventfd: a worker handed a connection back
  std::mutex returned_mutex_;
  std::vector<Returned> returned_;  // guarded by returned_mutex_
};

void HttpServer::Loop::Watch(int fd, uint32_t events, void* tag, int op) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  if (::epoll_ctl(epoll_fd_, op, fd, &event) != 0 && op != EPOLL_CTL_DEL)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void HttpServer::Loop::Adopt(std::unique_ptr<Connection> connection) {
  // A reader means a header began (its bytes may be consumed already).
  const Phase phase =
      connection->pending() > 0 || connection->request ? Phase::kHeader : Phase::kIdle;
  std::list<Slot>& list = ListOf(phase);
  Slot& slot = list.emplace_back();
  slot.self = std::prev(list.end());
  slot.connection = std::move(connection);
  slot.phase = phase;
  slot.since = Clock::now();
  try {
    Watch(slot.connection->fd(), EPOLLIN, &slot, EPOLL_CTL_ADD);
  } catch (const std::system_error&) {
    Close(slot);
    return;
  }
  // Bytes of a next request that came with the last one: parse them now, no event will say so.
  if (phase == Phase::kHeader) Parse(slot);
}

void HttpServer::Loop::MoveTo(Slot& slot, Phase phase) {
  std::list<Slot>& to = ListOf(phase);
  to.splice(to.end(), ListOf(slot.phase), slot.self);
  slot.phase = phase;
  slot.since = Clock::now();
}

void HttpServer::Loop::Close(Slot& slot) {
  // Closing the descriptor takes it out of the epoll set.
  ListOf(slot.phase).erase(slot.self);
  --open_;
}

void HttpServer::Loop::Accept() {
  while (open_ < limits_.max_connections) {
    const int fd = ::accept4(server_.listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
        accept_paused_until_ = After(Clock::now(), kAcceptPauseMs);
      return;  // EAGAIN: the backlog is empty; other errors concern that one connection
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++open_;
    Adopt(std::make_unique<Connection>(fd, server_.stop_fd_));
  }
}

void HttpServer::Loop::OnReadable(Slot& slot) {
  Connection& connection = *slot.connection;
  const Connection::Io io = connection.ReadNow(scratch_.data(), scratch_.size());
  if (io == Connection::Io::kAgain) return;
  if (slot.phase == Phase::kLinger) {
    slot.dropped += connection.pending();
    connection.Discard();
    if (io != Connection::Io::kOk || slot.dropped >= kLingerBytes) Close(slot);
    return;
  }
  // A peer that leaves in the middle of a header sent no request to answer or log.
  if (io != Connection::Io::kOk) {
    Close(slot);
    return;
  }
  Parse(slot);
}

void HttpServer::Loop::Parse(Slot& slot) {
  Connection& connection = *slot.connection;
  if (slot.phase == Phase::kIdle) MoveTo(slot, Phase::kHeader);
  if (!connection.request) connection.request = std::make_unique<RequestReader>();
  RequestReader::Status status;
  connection.Consume(connection.request->PutHeader(connection.view(), &status));
  if (status == RequestReader::Status::kDone) {
    Dispatch(slot);
  } else if (status == RequestReader::Status::kBad) {
    Reject(slot, 400, "{\"error\":\"malformed request\"}", 0.0);
  }
}

void HttpServer::Loop::Dispatch(Slot& slot) {
  std::unique_ptr<Connection> connection = std::move(slot.connection);
  Watch(connection->fd(), 0, nullptr, EPOLL_CTL_DEL);
  ListOf(slot.phase).erase(slot.self);
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  workers_.push_back(std::move(worker));
  raw->self = std::prev(workers_.end());
  try {
    // The connection goes along; a thread that cannot start leaves it to be closed here.
    Connection* handed = connection.get();
    raw->thread =
        std::thread([this, raw, handed] { Serve(raw, std::unique_ptr<Connection>(handed)); });
    connection.release();
  } catch (const std::system_error&) {
    workers_.erase(raw->self);
    --open_;  // closed as `connection` goes: the client sees a closed connection
  }
}

void HttpServer::Loop::Reject(Slot& slot, int status, const std::string& json,
                              double milliseconds) {
  Connection& connection = *slot.connection;
  const std::string reply = ReplyText(status, json, false);
  // A fresh reply this small fits the socket's send buffer; a peer that left makes it fail.
  const bool sent = ::send(connection.fd(), reply.data(), reply.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(reply.size());
  // No method or target to tell: the request was never read.
  LogEntry entry;
  entry.method = "-";
  entry.target = "-";
  entry.status = sent ? status : 0;
  entry.bytes_out = sent ? json.size() : 0;
  entry.milliseconds = milliseconds;
  server_.logger_(FormatLogLine(entry));
  connection.request.reset();
  connection.Discard();
  if (!sent) {
    Close(slot);
    return;
  }
  ::shutdown(connection.fd(), SHUT_WR);
  MoveTo(slot, Phase::kLinger);
}

void HttpServer::Loop::TakeReturned() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  std::vector<Returned> returned;
  {
    std::lock_guard lock(returned_mutex_);
    returned.swap(returned_);
  }
  for (Returned& entry : returned) {
    // The worker handed the connection back as its last act; its thread is ending.
    entry.worker->thread.join();
    workers_.erase(entry.worker->self);
    if (entry.keep && !Readable(server_.stop_fd_)) {
      entry.connection->served_before = true;
      Adopt(std::move(entry.connection));
    } else {
      --open_;
    }
  }
}

void HttpServer::Loop::Expire() {
  const Clock::time_point now = Clock::now();
  while (!header_.empty() && After(header_.front().since, limits_.header_timeout_ms) <= now) {
    Slot& slot = header_.front();
    Reject(slot, 408, "{\"error\":\"request header too slow\"}", MsSince(slot.since));
  }
  // A connection turned away gives up its courtesy read first when room is short.
  while (!linger_.empty() && (NearlyFull() || After(linger_.front().since, kLingerMs) <= now))
    Close(linger_.front());
  // Oldest first; the shorter time-out holds only while the table stays nearly full.
  while (!idle_.empty()) {
    const int timeout = NearlyFull() ? limits_.busy_idle_timeout_ms : limits_.idle_timeout_ms;
    if (After(idle_.front().since, timeout) > now) break;
    Close(idle_.front());
  }
}

int HttpServer::Loop::NextTimeoutMs() const {
  Clock::time_point next = After(Clock::now(), 1000);
  if (!header_.empty())
    next = std::min(next, After(header_.front().since, limits_.header_timeout_ms));
  if (!linger_.empty()) next = std::min(next, After(linger_.front().since, kLingerMs));
  if (!idle_.empty()) {
    const int timeout = NearlyFull() ? limits_.busy_idle_timeout_ms : limits_.idle_timeout_ms;
    next = std::min(next, After(idle_.front().since, timeout));
  }
  if (!listening_ && open_ < limits_.max_connections) next = std::min(next, accept_paused_until_);
  return RemainingMs(next);
}

void HttpServer::Loop::UpdateListening() {
  // A full table leaves new connections in the kernel's backlog until one closes.
  const bool listen = open_ < limits_.max_connections && Clock::now() >= accept_paused_until_;
  if (listen == listening_) return;
  Watch(server_.listen_fd_, listen ? uint32_t{EPOLLIN} : 0u, &listen_tag_, EPOLL_CTL_MOD);
  listening_ = listen;
}

void HttpServer::Loop::Run() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  Watch(server_.listen_fd_, EPOLLIN, &listen_tag_, EPOLL_CTL_ADD);
  Watch(server_.stop_fd_, EPOLLIN, &stop_tag_, EPOLL_CTL_ADD);
  Watch(wake_fd_, EPOLLIN, &wake_tag_, EPOLL_CTL_ADD);
  std::vector<epoll_event> events(256);
  bool stopping = false;
  while (!stopping) {
    const int ready =
        ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), NextTimeoutMs());
    if (ready < 0 && errno != EINTR) break;
    // Slots are closed or handed on only for their own event or after the batch, so no event
    // of this batch can name a slot that is gone.
    for (int i = 0; i < ready; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &stop_tag_) {
        stopping = true;
      } else if (tag == &listen_tag_) {
        Accept();
      } else if (tag == &wake_tag_) {
        TakeReturned();
      } else {
        OnReadable(*static_cast<Slot*>(tag));
      }
    }
    if (stopping) break;
    Expire();
    UpdateListening();
  }
  // Every worker polls the stop descriptor too, so their requests end soon; the destructor
  // waits for them.
}

HttpServer::HttpServer(const std::string& bind, uint16_t port, int stop_fd, Handler handler,
                       Logger logger, ServerLimits limits)
    : stop_fd_(stop_fd), handler_(std::move(handler)), logger_(std::move(logger)), limits_(limits) {
  limits_.max_connections =
      ConnectionsTheFileLimitAllows(std::max<size_t>(limits_.max_connections, 1));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric addresses only (and "localhost"), so that starting never waits on a name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string host = bind == "localhost" ? "127.0.0.1" : bind;
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw std::invalid_argument("cannot resolve --bind " + bind + ": " + gai_strerror(rc));
  std::string failure = "no address";
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listen_fd_ = fd;
      break;
    }
    failure = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (listen_fd_ < 0) throw std::runtime_error("cannot listen on " + bind + ": " + failure);
  authority_ = LocalAuthorityOf(listen_fd_);
}

HttpServer::~HttpServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void HttpServer::Run() {
  {
    Loop loop(*this);
    loop.Run();
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void HttpServer::Loop::Hand(Returned returned) {
  {
    std::lock_guard lock(returned_mutex_);
    returned_.push_back(std::move(returned));
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool HttpServer::Loop::ServeOne(Connection& connection) {
  const Clock::time_point began = Clock::now();
  HttpExchange exchange(connection, *connection.request, server_.stop_fd_, limits_);
  try {
    server_.handler_(exchange);
  } catch (const std::exception& error) {
    // Out of memory or threads, say: this request fails, the server goes on.
    std::fprintf(stderr, "kel-storage-server: request failed: %s\n",
                 EscapeForLog(error.what()).c_str());
  }
  exchange.Finish();
  server_.logger_(FormatLogLine(exchange.Entry(MsSince(began))));
  if (exchange.linger()) connection.Linger();
  connection.request.reset();
  return exchange.keep();
}

bool HttpServer::Loop::NextHeaderAtOnce(Connection& connection) {
  const uint64_t received = connection.received();
  const bool began = connection.pending() > 0;
  connection.request = std::make_unique<RequestReader>();
  const Clock::time_point deadline = After(Clock::now(), kNextRequestWaitMs);
  while (true) {
    if (connection.pending() > 0) {
      RequestReader::Status status;
      connection.Consume(connection.request->PutHeader(connection.view(), &status));
      // A bad header goes back too: the loop answers it.
      if (status != RequestReader::Status::kNeedMore) return status == RequestReader::Status::kDone;
    }
    const int left = RemainingMs(deadline);
    if (left == 0 || connection.Fill(left) != Connection::Io::kOk) break;
  }
  // Not a byte of a next request: the connection goes back idle.
  if (!began && connection.received() == received) connection.request.reset();
  return false;
}

void HttpServer::Loop::Serve(Worker* worker, std::unique_ptr<Connection> connection) {
  bool keep = ServeOne(*connection);
  // A client that keeps its connection usually sends the next request at once (the upload
  // client its next part): serving it here saves the round trip through the loop and a
  // thread. Anything slower goes back to the loop, with what arrived of it.
  while (keep && NextHeaderAtOnce(*connection)) keep = ServeOne(*connection);
  if (keep && Readable(server_.stop_fd_)) keep = false;
  Hand({worker, std::move(connection), keep});
}

}  // namespace kelstore
