// The HTTP server's bounds on slow and idle clients, in process with short limits: the overall
// deadline of a request header, the minimum rate of a body, the early close of idle
// connections when the connection table is nearly full, and a full table that queues new
// connections instead of freezing.
#include "http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelstore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server on a free loopback port, run on a thread of its own. Its handler reads the whole
// body, answers 200 when it came complete and closes without a reply otherwise, and keeps
// each body's outcome.
class TestServer final {
 public:
  explicit TestServer(const ServerLimits& limits) {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    server_ = std::make_unique<HttpServer>(
        "127.0.0.1", 0, stop_[0],
        [this](Exchange& exchange) {
          const Exchange::BodyResult result =
              exchange.ReadBody(1ull << 30, [](const char*, size_t) { return true; });
          {
            std::lock_guard lock(mutex_);
            results_.push_back(result);
          }
          if (result == Exchange::BodyResult::kComplete) {
            exchange.Reply(200, "{}");
          } else {
            exchange.CloseWithoutReply();
          }
        },
        [this](const std::string& line) {
          std::lock_guard lock(mutex_);
          log_ += line + "\n";
        },
        limits);
    port_ = std::stoi(server_->authority().substr(server_->authority().rfind(':') + 1));
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~TestServer() {
    [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
    thread_.join();
    server_.reset();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int port() const { return port_; }
  std::vector<Exchange::BodyResult> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::string log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  int stop_[2] = {-1, -1};
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Exchange::BodyResult> results_;
  std::string log_;
};

// One client connection on raw sockets, to send as slowly as a test needs.
class RawClient final {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends text in pieces of `piece` bytes, `gap` apart, until all is sent or the server
  // answers or closes. Returns how many bytes went out.
  size_t Send(const std::string& text, size_t piece = SIZE_MAX,
              std::chrono::milliseconds gap = 0ms) {
    size_t sent = 0;
    while (sent < text.size()) {
      const size_t n = std::min(piece, text.size() - sent);
      if (::send(fd_, text.data() + sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      sent += n;
      if (sent == text.size()) break;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(gap.count())) > 0) break;
    }
    return sent;
  }

  // Reads one reply (head and Content-Length body), or until the server closes or `bound`
  // passes. *closed tells whether the server closed the connection.
  std::string ReadReply(std::chrono::milliseconds bound, bool* closed) {
    *closed = false;
    std::string text;
    const Clock::time_point deadline = Clock::now() + bound;
    while (!Complete(text)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  static bool Complete(const std::string& text) {
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const size_t field = text.find("Content-Length: ");
    const size_t length = field < end ? std::stoul(text.substr(field + 16)) : 0;
    return text.size() >= end + 4 + length;
  }

  int fd_;
  bool connected_ = false;
};

std::string Post(size_t length) {
  return "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}
const std::string kChunkedPost =
    "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kGet = "GET /g HTTP/1.1\r\nHost: x\r\n\r\n";

// The loop reads headers: their time counts from the first byte and does not start again with
// each byte, and a header that is not HTTP is refused at once.
TEST(HttpServerLimits, HeaderHasAnOverallDeadline) {
  const std::string long_header =
      "GET /g HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(400, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string header;
    int header_timeout_ms;
    size_t piece;
    std::chrono::milliseconds gap;
    const char* reply;   // how the reply starts
    const char* logged;  // the log line of a request turned away, or nullptr
  } cases[] = {
      {"a byte every 20 ms", long_header, 300, 1, 20ms, "HTTP/1.1 408 Request Timeout\r\n",
       "- - 408 in=0 "},
      {"a few pieces in time", long_header, 20'000, 100, 20ms, "HTTP/1.1 200 OK\r\n", nullptr},
      {"all at once", long_header, 300, SIZE_MAX, 0ms, "HTTP/1.1 200 OK\r\n", nullptr},
      {"not HTTP", "GET /g HTTP/1.1\r\nno colon here\r\n\r\n", 300, SIZE_MAX, 0ms,
       "HTTP/1.1 400 Bad Request\r\n", "- - 400 in=0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits;
    limits.header_timeout_ms = c.header_timeout_ms;
    TestServer server(limits);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const size_t sent = client.Send(c.header, c.piece, c.gap);
    bool closed = false;
    const std::string reply = client.ReadReply(10s, &closed);
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
    if (!c.logged) {
      EXPECT_EQ(sent, c.header.size());
      continue;
    }
    if (c.piece != SIZE_MAX) {
      EXPECT_LT(sent, c.header.size()) << "answered before the header was all sent";
    }
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(client.ReadReply(10s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_NE(server.log().find(c.logged), std::string::npos) << server.log();
  }
}

// A body must arrive at the minimum rate once its grace is over, and may pause no longer than
// the stall bound whatever it earned before; a body that keeps the rate may take as long as
// it needs.
TEST(HttpServerLimits, BodyKeepsAMinimumRate) {
  struct Case {
    const char* name;
    int grace_ms;
    uint64_t min_rate;
    int stall_ms;
    std::string head;
    std::string body;
    size_t piece;
    std::chrono::milliseconds gap;
    bool complete;
  } cases[] = {
      // 50 bytes a second against 10000.
      {"fixed length, a byte every 20 ms", 300, 10'000, 60'000, Post(400), std::string(400, 'x'), 1,
       20ms, false},
      {"chunked, a chunk of one byte every 20 ms", 300, 10'000, 60'000, kChunkedPost,
       std::string(200, 'x'), 1, 20ms, false},
      // 5000 bytes every 100 ms: five times the rate, for three times the grace.
      {"fixed length above the rate, longer than the grace", 300, 10'000, 60'000, Post(50'000),
       std::string(50'000, 'y'), 5000, 100ms, true},
      // Half the body at once, then nothing: the rate earned would last, the stall bound not.
      {"a long pause after a fast start", 60'000, 1, 300, Post(2000), std::string(1000, 'z'),
       SIZE_MAX, 0ms, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits;
    limits.body_grace_ms = c.grace_ms;
    limits.min_body_rate = c.min_rate;
    limits.body_stall_ms = c.stall_ms;
    TestServer server(limits);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.Send(c.head), c.head.size());
    std::string body = c.body;
    if (c.head == kChunkedPost) {
      // One chunk per byte, then the last chunk.
      body.clear();
      for (char byte : c.body) body += std::string("1\r\n") + byte + "\r\n";
      body += "0\r\n\r\n";
      c.piece = 6;
    }
    const size_t sent = client.Send(body, c.piece, c.gap);
    bool closed = false;
    const std::string reply = client.ReadReply(20s, &closed);
    const std::vector<Exchange::BodyResult> results = server.results();
    ASSERT_EQ(results.size(), 1u) << server.log();
    if (c.complete) {
      EXPECT_EQ(results[0], Exchange::BodyResult::kComplete);
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    } else {
      EXPECT_EQ(results[0], Exchange::BodyResult::kBroken);
      EXPECT_EQ(reply, "");
      EXPECT_TRUE(closed);
      if (c.piece != SIZE_MAX) {
        EXPECT_LT(sent, body.size()) << "cut off while still sending";
      }
      EXPECT_NE(server.log().find("POST /p - in="), std::string::npos) << server.log();
    }
  }
}

// A chunk header or a trailer that never ends is bad framing once it passes the header limit,
// instead of piling up unread until a time-out.
TEST(HttpServerLimits, EndlessChunkFramingIsRefused) {
  const std::string endless[] = {
      "1;ext=" + std::string(40'000, 'a'),                    // chunk extension
      "1\r\nx\r\n0\r\nTrailer: " + std::string(40'000, 'b'),  // trailer field
  };
  for (const std::string& body : endless) {
    TestServer server(ServerLimits{});
    RawClient client(server.port());
    ASSERT_EQ(client.Send(kChunkedPost), kChunkedPost.size());
    client.Send(body);
    bool closed = false;
    EXPECT_EQ(client.ReadReply(20s, &closed), "");
    EXPECT_TRUE(closed);
    const std::vector<Exchange::BodyResult> results = server.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], Exchange::BodyResult::kMalformed);
  }
}

// Idle kept-alive connections stay while there is room; once the table is nearly full (7 of
// 8 here) the ones idle longest close early, until it is not nearly full any more.
TEST(HttpServerLimits, IdleConnectionsCloseEarlyWhenTheTableIsNearlyFull) {
  ServerLimits limits;
  limits.max_connections = 8;
  limits.idle_timeout_ms = 60'000;
  limits.busy_idle_timeout_ms = 200;
  TestServer server(limits);
  std::vector<std::unique_ptr<RawClient>> kept;
  bool closed = false;
  for (int i = 0; i < 5; ++i) {
    kept.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_EQ(kept.back()->Send(kGet), kGet.size());
    ASSERT_EQ(kept.back()->ReadReply(10s, &closed).rfind("HTTP/1.1 200", 0), 0u);
  }
  // Longer idle than the short time-out, with room left: all five are still served. Their
  // requests come 100 ms apart, so that the order they fall idle in is plain (a connection
  // becomes idle a moment after its reply, when the server stops waiting for a next request).
  std::this_thread::sleep_for(400ms);
  for (auto& client : kept) {
    ASSERT_EQ(client->Send(kGet), kGet.size());
    const std::string reply = client->ReadReply(10s, &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: keep-alive"), std::string::npos);
    std::this_thread::sleep_for(100ms);
  }
  // Three newcomers make eight: the two idle longest make room.
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(newcomers.back()->connected());
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(kept[i]->ReadReply(10s, &closed), "") << i;
    EXPECT_TRUE(closed) << "the connection idle longest is closed, " << i;
  }
  for (size_t i = 2; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i]->Send(kGet), kGet.size());
    EXPECT_EQ(kept[i]->ReadReply(10s, &closed).rfind("HTTP/1.1 200", 0), 0u) << i;
  }
  for (auto& client : newcomers) {
    ASSERT_EQ(client->Send(kGet), kGet.size());
    EXPECT_EQ(client->ReadReply(10s, &closed).rfind("HTTP/1.1 200", 0), 0u);
  }
}

// Connections that hold the whole table with headers that never end do not freeze the
// server: the next connection waits in the backlog and is served once their deadline ends
// them.
TEST(HttpServerLimits, AFullTableQueuesNewConnections) {
  ServerLimits limits;
  limits.max_connections = 3;
  limits.header_timeout_ms = 500;
  TestServer server(limits);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_EQ(slow.back()->Send("GET /g HTTP/1.1\r\n"), 17u);
  }
  RawClient next(server.port());
  ASSERT_TRUE(next.connected());  // into the backlog
  ASSERT_EQ(next.Send(kGet), kGet.size());
  bool closed = false;
  const std::string reply = next.ReadReply(20s, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply << server.log();
  for (auto& client : slow) EXPECT_EQ(client->ReadReply(10s, &closed).rfind("HTTP/1.1 408", 0), 0u);
}

}  // namespace
}  // namespace kelstore
