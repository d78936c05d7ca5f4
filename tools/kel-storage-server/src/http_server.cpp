/*
 * Serves HTTP/1 with one thread per connection. Run accepts a socket and gives it to a worker
 * thread in Serve, which parses a header, wraps the request in an HttpExchange, calls the handler
 * and repeats while the connection may be kept. A body is not held as a whole: its bytes go from
 * the Connection's buffer through the parser and the BodyAdapter into the handler's sink. The stop
 * descriptor is only polled here, not read, so it stays readable for the accept loop and all
 * connections at once. Run joins its workers before it returns.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "log_text.h"

namespace kelstore {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr int kIdleTimeoutMs = 30'000;     // keep-alive connection without a new request
constexpr int kRequestTimeoutMs = 60'000;  // no byte in the middle of a request
constexpr int kWriteTimeoutMs = 60'000;    // a reply the client does not take
constexpr int kStallBoundMs = 120'000;     // a stall fault outlasts a client's stall time-out
constexpr int kLingerMs = 2'000;           // reading on after an early reply, see Linger
// Linger ends at this many bytes or at kLingerMs, whichever comes first.
constexpr uint64_t kLingerBytes = 64ull << 20;
constexpr size_t kReadChunk = 64 * 1024;
// A longer header makes the parser fail, which Serve answers with 400.
constexpr uint32_t kHeaderLimit = 16 * 1024;
// Also the bound on worker threads, as each connection has its own.
constexpr size_t kMaxConnections = 256;

// Counts body bytes against the limit and hands them on; the parser's body reader calls it.
struct BodyAdapter {
  uint64_t limit = 0;
  // Borrowed for one ReadBody call; an empty function behind it discards the bytes.
  const Exchange::BodySink* sink = nullptr;
  uint64_t count = 0;
  bool too_large = false;
  bool sink_failed = false;

  bool Take(const char* data, size_t size) {
    // Since count stays within limit, the subtraction cannot wrap, while count + size could. A
    // piece that crosses the limit is refused whole: with limit 10 and count 8, three more bytes
    // hand on nothing.
    if (size > limit - count) {
      too_large = true;
      return false;
    }
    count += size;
    if (sink && *sink && !(*sink)(data, size)) {
      sink_failed = true;
      return false;
    }
    return true;
  }
};

// A message body that is never held: each piece goes straight to the BodyAdapter.
struct StreamedBody {
  struct value_type {
    BodyAdapter* adapter = nullptr;  // set while Exchange::ReadBody runs
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // The declared length is not judged here; Take applies the limit to the bytes that arrive.
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t used = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        // Outside ReadBody the bytes have nowhere to go, so parsing stops with an error rather
        // than losing them.
        if (body_.adapter == nullptr) {
          ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
          return used;
        }
        if (!body_.adapter->Take(static_cast<const char*>(buffer.data()), buffer.size())) {
          // The code only has to be an error; ReadBody learns the reason from the adapter's flags.
          ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
          return used;
        }
        used += buffer.size();
      }
      return used;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<StreamedBody>;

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
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped because a negative time-out would make poll wait without end.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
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
    // An injected status can be a number without a case here and still needs a status line.
    default:
      return "Status";
  }
}

// The socket of one connection with its read buffer. Every wait is bounded, and reads give up
// as soon as the stop descriptor turns readable.
class Connection final {
 public:
  // How a Fill ended; only kOk means that the buffer holds new bytes.
  enum class Io { kOk, kEof, kTimeout, kStopped, kError };

  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The connection owns fd_; stop_fd_ is shared with the server and stays open.
  ~Connection() { ::close(fd_); }

  int fd() const { return fd_; }
  // The pointer holds until the next Fill or DiscardPending, which may move or clear the buffer.
  const char* data() const { return buffer_.data() + start_; }
  size_t pending() const { return buffer_.size() - start_; }
  // Only moves the start mark; Fill reclaims the space later. n must not exceed pending().
  void Consume(size_t n) { start_ += n; }
  void DiscardPending() {
    buffer_.clear();
    start_ = 0;
  }

  // Reads what arrives within timeout_ms and appends it to the buffer.
  Io Fill(int timeout_ms) {
    // Moves the unread rest to the front once at least half the buffer is used up: with 60 of 100
    // bytes consumed, 40 are moved. This keeps a long body from growing the buffer without moving
    // bytes at each call.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // Fixed before the loop, so interrupted polls do not prolong the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      pollfd entries[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int ready = ::poll(entries, 2, RemainingMs(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Io::kError;
      }
      if (ready == 0) return Io::kTimeout;
      // Looked at before the data, so a client that keeps sending cannot hold up a stop.
      if (entries[1].revents != 0) return Io::kStopped;
      const size_t old_size = buffer_.size();
      buffer_.resize(old_size + kReadChunk);
      const ssize_t n = ::recv(fd_, buffer_.data() + old_size, kReadChunk, 0);
      // Cuts off the room recv did not fill, all of it after an end of stream or an error.
      buffer_.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n > 0) return Io::kOk;
      if (n == 0) return Io::kEof;
      if (errno != EINTR && errno != EAGAIN) return Io::kError;
    }
  }

  bool WriteAll(std::string_view data) {
    // One deadline for the whole text, not one for each piece sent.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (!data.empty()) {
      // MSG_DONTWAIT moves the waiting into the poll below, where the deadline counts.
      // MSG_NOSIGNAL turns a vanished client into an error; otherwise SIGPIPE would by default end
      // the process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The socket's send buffer is full: wait until it has room or the deadline passes.
      pollfd entry{fd_, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, RemainingMs(deadline));
      if (ready == 0) return false;
      if (ready < 0 && errno != EINTR) return false;
    }
    return true;
  }

  // Waits, reading nothing, until the peer hangs up, the server stops or bound_ms pass.
  void StaySilent(int bound_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    while (true) {
      // Only POLLRDHUP is asked for: arriving bytes must not end the wait.
      pollfd entries[2] = {{fd_, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
      const int ready = ::poll(entries, 2, RemainingMs(deadline));
      // Only an interrupted call goes on waiting; a hang-up, a stop and the time-out all end the
      // silence.
      if (ready < 0 && errno == EINTR) continue;
      return;
    }
  }

  // After a reply sent before the body was read: stop sending, then read and drop what the
  // client still sends for a short while. Closing at once could make the kernel reset the
  // connection and throw away the reply before the client reads it.
  void Linger() {
    ::shutdown(fd_, SHUT_WR);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
    uint64_t dropped = 0;
    while (dropped < kLingerBytes) {
      // Dropping the last piece first keeps the memory at about one read, however much the client
      // sends.
      DiscardPending();
      const int left = RemainingMs(deadline);
      // An end of stream, a stop or an error ends the lingering early.
      if (left == 0 || Fill(left) != Io::kOk) return;
      dropped += pending();
    }
  }

 private:
  int fd_;
  int stop_fd_;
  std::string buffer_;
  size_t start_ = 0;
};

// One request during one pass of Serve's loop; the connection and the parser are borrowed and must
// outlive it. answered_ lets the first answer win, body_result_ remembers how the body ended, and
// keep_ and linger_ tell Serve what to do with the connection afterwards.
class HttpExchange final : public Exchange {
 public:
  HttpExchange(Connection& connection, Parser& parser, int stop_fd)
      : connection_(connection), parser_(parser), stop_fd_(stop_fd) {
    const auto& request = parser_.get();
    method_ = std::string(request.method_string());
    target_ = std::string(request.target());
    keep_alive_ = request.keep_alive();
    const auto expect = request[http::field::expect];
    // Only noted here: the interim 100 goes out in ReadBody, so a request refused by its header
    // alone does not invite its body.
    expect_continue_ = boost::beast::iequals(expect, "100-continue");
    // A request without a body is done with its header. ReadBody then returns at once, and Reply
    // can keep the connection though the handler did not read.
    if (parser_.is_done()) body_result_ = BodyResult::kComplete;
  }

  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }

  std::vector<std::string> HeaderValues(std::string_view name) const override {
    std::vector<std::string> values;
    for (const auto& field : parser_.get()) {
      if (boost::beast::iequals(field.name_string(),
                                boost::beast::string_view(name.data(), name.size())))
        values.emplace_back(field.value());
    }
    return values;
  }

  std::optional<uint64_t> ContentLength() const override {
    if (parser_.chunked()) return std::nullopt;
    const boost::optional<uint64_t> length = parser_.content_length();
    // A request with neither chunked coding nor a length has no body, hence 0 and not nullopt.
    return length ? *length : 0;
  }

  std::string LocalAuthority() const override { return LocalAuthorityOf(connection_.fd()); }

  BodyResult ReadBody(uint64_t limit, const BodySink& sink) override {
    if (body_result_) return *body_result_;
    if (expect_continue_ && !connection_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      body_result_ = BodyResult::kBroken;
      return *body_result_;
    }
    BodyAdapter adapter{limit, &sink};
    parser_.get().body().adapter = &adapter;
    BodyResult result = BodyResult::kComplete;
    // Body bytes may have arrived with the header and are parsed first. If they are the whole
    // body, waiting for more would last until the time-out.
    bool need_more = connection_.pending() == 0;
    while (!parser_.is_done()) {
      if (need_more) {
        const Connection::Io io = connection_.Fill(kRequestTimeoutMs);
        // The parser decides whether the message may end here; a body short of its declared length
        // goes on to kBroken.
        if (io == Connection::Io::kEof) {
          boost::beast::error_code ec;
          parser_.put_eof(ec);
          if (!ec && parser_.is_done()) break;
        }
        if (io != Connection::Io::kOk) {
          result = BodyResult::kBroken;
          break;
        }
      }
      boost::beast::error_code ec;
      const size_t used =
          parser_.put(boost::asio::const_buffer(connection_.data(), connection_.pending()), ec);
      connection_.Consume(used);
      // need_more can leave a fragment in the buffer, such as half a chunk header, which the
      // parser can use only together with the bytes that follow.
      need_more = ec == http::error::need_more || connection_.pending() == 0;
      if (ec && ec != http::error::need_more) {
        // A refusal by the adapter and bad framing both arrive as an error code, so the flags are
        // asked first and kMalformed is what remains.
        result = adapter.too_large     ? BodyResult::kTooLarge
                 : adapter.sink_failed ? BodyResult::kSinkFailed
                                       : BodyResult::kMalformed;
        break;
      }
    }
    // The adapter lives in this call's frame; a pointer left in the parser would dangle.
    parser_.get().body().adapter = nullptr;
    // Payload bytes only, without the chunk framing.
    bytes_in_ = adapter.count;
    body_result_ = result;
    return result;
  }

  void Reply(int status, std::string_view json) override {
    if (answered_) return;
    answered_ = true;
    // The status is kept for the log alone. keep_ stays false, so Serve closes the connection.
    if (lose_reply_) {
      withheld_status_ = status;
      return;
    }
    // HTTP gives 1xx, 204 and 304 no body; a client would take extra bytes for the start of the
    // next reply.
    const bool body_allowed = status >= 200 && status != 204 && status != 304;
    // Unread body bytes would be parsed as the next request, so only a body read to its end keeps
    // the connection. A server about to stop keeps none.
    keep_ = keep_alive_ && body_result_ == BodyResult::kComplete && !Readable(stop_fd_);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    if (body_allowed) {
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
              "\r\n";
    }
    head += keep_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (body_allowed) head += json;
    // Set before the write, so the log shows the status even when the client no longer takes the
    // reply.
    sent_status_ = status;
    if (!connection_.WriteAll(head)) {
      keep_ = false;
      return;
    }
    bytes_out_ = body_allowed ? json.size() : 0;
    // An unset body_result_ also compares as different, which covers a handler that answered
    // without reading the body.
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
  Connection& connection_;
  Parser& parser_;
  int stop_fd_;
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

}  // namespace

// Listens on the first resolved address that works. Clients can connect once this returns, and
// wait in the backlog until Run accepts them. Throws std::invalid_argument when the address cannot
// be resolved and std::runtime_error when none can be listened on.
HttpServer::HttpServer(const std::string& bind, uint16_t port, int stop_fd, Handler handler,
                       Logger logger)
    : stop_fd_(stop_fd), handler_(std::move(handler)), logger_(std::move(logger)) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric addresses only (and "localhost"), so that starting never waits on a name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // AI_NUMERICHOST would refuse the name, so it is translated first.
  const std::string host = bind == "localhost" ? "127.0.0.1" : bind;
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw std::invalid_argument("cannot resolve --bind " + bind + ": " + gai_strerror(rc));
  std::string failure = "no address";
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    // SO_REUSEADDR lets a restarted server bind while connections of the previous run are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listen_fd_ = fd;
      break;
    }
    // Read before close, which may overwrite errno.
    failure = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (listen_fd_ < 0) throw std::runtime_error("cannot listen on " + bind + ": " + failure);
  authority_ = LocalAuthorityOf(listen_fd_);
}

HttpServer::~HttpServer() {
  // Worker threads use this object's handler and logger, so they must end before the members are
  // destroyed.
  ReapWorkers(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void HttpServer::ReapWorkers(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // `done` is the last thing a worker sets, so this join hardly waits. With `all`, the join
    // waits for workers still serving.
    if (all || (*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Run() {
  while (true) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Wakes after a second even without clients, so that ended workers are joined.
    const int ready = ::poll(entries, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (entries[1].revents != 0) break;
    ReapWorkers(false);
    if (ready <= 0 || (entries[0].revents & POLLIN) == 0) continue;
    if (workers_.size() >= kMaxConnections) {
      // Leave the connection in the backlog until a worker ends.
      pollfd stop{stop_fd_, POLLIN, 0};
      ::poll(&stop, 1, 20);
      continue;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The waiting connection keeps the listener readable, so without a pause the loop would spin
      // until descriptors or memory are free again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        pollfd stop{stop_fd_, POLLIN, 0};
        ::poll(&stop, 1, 50);
      }
      continue;
    }
    // Sends replies at once instead of holding back small segments for an acknowledgement.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto worker = std::make_unique<Worker>();
    // The thread keeps this pointer; the Worker stays in place on the heap when its unique_ptr
    // moves into workers_.
    Worker* raw = worker.get();
    try {
      raw->thread = std::thread([this, fd, raw] {
        Serve(fd);
        raw->done = true;
      });
    } catch (const std::system_error&) {
      ::close(fd);  // no thread to serve it; the client sees a closed connection
      continue;
    }
    // Added only once its thread runs, since joining a Worker without a thread would throw.
    workers_.push_back(std::move(worker));
  }
  ::close(listen_fd_);
  // Keeps the destructor from closing the number again, which may belong to another file by then.
  listen_fd_ = -1;
  ReapWorkers(true);
}

// Serves the requests of one connection in turn. The Connection owns fd from here on, so each
// return closes the socket.
void HttpServer::Serve(int fd) {
  Connection connection(fd, stop_fd_);
  bool first = true;
  while (true) {
    // Each request gets a fresh parser, while bytes read beyond the previous request stay in the
    // connection's buffer and begin the next one.
    Parser parser;
    // The service sets its own limit per request. (boost::none would mean "no limit", but this
    // Boost compares a length against it as "greater than nothing" and refuses every body.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(kHeaderLimit);
    bool header_started = false;
    bool bad_request = false;
    while (!parser.is_header_done()) {
      if (connection.pending() > 0) {
        header_started = true;
        boost::beast::error_code ec;
        const size_t used =
            parser.put(boost::asio::const_buffer(connection.data(), connection.pending()), ec);
        connection.Consume(used);
        if (!ec) continue;
        if (ec != http::error::need_more) {
          bad_request = true;
          break;
        }
      }
      // The shorter idle time-out holds only between requests on a kept connection; a new
      // connection gets the full one for its first bytes.
      const int timeout = header_started || first ? kRequestTimeoutMs : kIdleTimeoutMs;
      // The client left, took too long, or the server is stopping: close without a reply.
      if (connection.Fill(timeout) != Connection::Io::kOk) return;
    }
    first = false;
    if (bad_request) {
      // Written by hand, since without a complete header there is no HttpExchange to reply
      // through, and no method or target to log.
      const std::string json = "{\"error\":\"malformed request\"}";
      connection.WriteAll(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
      logger_("- - 400 in=0 out=" + std::to_string(json.size()) + " 0.0ms");
      connection.Linger();
      return;
    }
    const Clock::time_point began = Clock::now();
    HttpExchange exchange(connection, parser, stop_fd_);
    try {
      handler_(exchange);
    } catch (const std::exception& error) {
      // Out of memory or threads, say: this request fails, the server goes on.
      std::fprintf(stderr, "kel-storage-server: request failed: %s\n",
                   EscapeForLog(error.what()).c_str());
    }
    // Runs after an exception too. If the handler had already answered, this adds nothing.
    exchange.Finish();
    // Covers reading the body and writing the reply, but not the wait for the header.
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    logger_(FormatLogLine(exchange.Entry(elapsed)));
    // Logged first, so neither the entry nor its time has to wait for the lingering.
    if (exchange.linger()) connection.Linger();
    if (!exchange.keep()) return;
  }
}

}  // namespace kelstore
