// A small HTTP/1.1 server. One event loop (epoll) holds every connection while it is idle,
// reads request headers and turns bad or slow ones away; each request whose header is complete
// is served on a thread of its own, which streams the body in pieces (fixed length or chunked),
// serves the requests that follow on the connection at once, and hands a kept-alive connection
// back to the loop when the next one is slower to come. Every wait is bounded and cut short when
// the server stops, and no client can hold a connection by sending slowly: a header has an
// overall deadline, a body a minimum rate, and idle connections close early when the
// connection table is nearly full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "exchange.h"

namespace kelstore {

// Bounds of the server. The defaults are the ones kel-storage-server runs with; tests shorten
// them.
struct ServerLimits {
  int header_timeout_ms = 10'000;    // from a request's first byte to the end of its header
  int idle_timeout_ms = 30'000;      // a connection without a request in progress
  int busy_idle_timeout_ms = 1'000;  // the same once the connection table is nearly full
  int body_grace_ms = 10'000;        // a body's allowance before its minimum rate counts
  uint64_t min_body_rate = 1024;     // bytes per second a body must keep up after its grace
  int body_stall_ms = 60'000;        // longest pause in a body, whatever it earned before
  int write_timeout_ms = 60'000;     // a reply the client does not take
  size_t max_connections = 10'000;   // open at once; lowered to what the open-file limit allows
};

class HttpServer final {
 public:
  // Called on a request's own thread for every request; answers it through the Exchange.
  using Handler = std::function<void(Exchange&)>;
  // Called once per request after it was answered, with its log line (no newline); also for
  // requests turned away (bad or timed-out headers). Called from several threads at once.
  using Logger = std::function<void(const std::string& line)>;

  // Listens on bind:port (port 0 picks a free one). stop_fd becomes readable when the server
  // must stop; the server polls it but never reads it. Raises the soft open-file limit of the
  // process towards the hard one when limits.max_connections needs it. Throws
  // std::invalid_argument for an address that does not resolve and std::runtime_error when it
  // cannot listen.
  HttpServer(const std::string& bind, uint16_t port, int stop_fd, Handler handler, Logger logger,
             ServerLimits limits = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // "HOST:PORT" the server listens on, an IPv6 host in brackets.
  const std::string& authority() const { return authority_; }
  // The connection limit in force (limits.max_connections, or less for the open-file limit).
  size_t max_connections() const { return limits_.max_connections; }

  // Serves until stop_fd becomes readable, then closes the listener, ends every connection
  // (requests in progress are cut off; their parts are not stored) and returns. Call once.
  void Run();

 private:
  class Loop;  // the event loop and the threads it starts, one Run's worth

  int listen_fd_ = -1;
  int stop_fd_;
  Handler handler_;
  Logger logger_;
  ServerLimits limits_;
  std::string authority_;
};

}  // namespace kelstore
