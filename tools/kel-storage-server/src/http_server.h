// A small HTTP/1.1 server: one thread per connection, keep-alive, bodies streamed in pieces
// (fixed length or chunked), every wait bounded and cut short when the server stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "exchange.h"

namespace kelstore {

class HttpServer final {
 public:
  // Called on a connection thread for every request; answers it through the Exchange.
  using Handler = std::function<void(Exchange&)>;
  // Called once per request after it was answered, with its log line (no newline).
  using Logger = std::function<void(const std::string& line)>;

  // Listens on bind:port (port 0 picks a free one). stop_fd becomes readable when the server
  // must stop; the server polls it but never reads it. Throws std::invalid_argument for an
  // address that does not resolve and std::runtime_error when it cannot listen.
  HttpServer(const std::string& bind, uint16_t port, int stop_fd, Handler handler, Logger logger);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // "HOST:PORT" the server listens on, an IPv6 host in brackets.
  const std::string& authority() const { return authority_; }

  // Serves until stop_fd becomes readable, then closes the listener, ends every connection
  // (requests in progress are cut off; their parts are not stored) and returns.
  void Run();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done = false;
  };
  void Serve(int fd);
  void ReapWorkers(bool all);

  int listen_fd_ = -1;
  int stop_fd_;
  Handler handler_;
  Logger logger_;
  std::string authority_;
  std::list<std::unique_ptr<Worker>> workers_;  // touched by Run's thread only
};

}  // namespace kelstore
