// The transfer engine under HttpBaseProtocolFilter: every HTTP exchange of the process runs
// on one thread of its own, which drives a single libcurl multi handle.
//
// Thread model. start() and cancel() may be called from any thread; they queue a command and
// wake the engine thread (curl_multi_wakeup), which alone touches libcurl handles. Because all
// exchanges share the one multi handle they share its connection cache, so consecutive
// exchanges to the same host reuse a connection. Nothing the engine calls back runs on the
// engine thread: `done` and `progress` are queued on the pool.
//
// Request bodies. The engine thread must never wait for a body, so libcurl's read callback
// never blocks: it hands out what the current piece still holds and pauses the transfer
// (CURL_READFUNC_PAUSE) only when no piece is there. Reads run ahead of the sending: while
// curl sends one piece the stream's next ReadAsync is already under way, started from the
// read callback or from the previous read's completion (on whatever thread the stream ends
// it), so reading and sending overlap. Reads are still made one after the other (a read
// starts only once the previous one has completed), and at most four pieces (4 *
// http::body_piece bytes) are held per exchange. A completion that finds the transfer paused
// asks the engine thread to resume it (curl_easy_pause(CURLPAUSE_CONT)). A read that fails or
// is cancelled aborts the transfer (CURL_READFUNC_ABORT), which closes the connection before
// the body's announced length or its last chunk, so the server cannot mistake a shortened
// body for a whole one; so does a stream that ends before the announced length or passes it.
// A body of known length takes no read beyond that length.
//
// Bounds. libcurl's connect time-out covers resolving and connecting (and the TLS
// handshake); once connected, the engine itself ends an exchange that has moved no byte in
// either direction for the stall time, including one waiting for its body stream. A cancel
// ends the exchange at the next turn of the engine loop, whatever the connection does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvelle/com_ptr.h"
#include "orvelle/hresult.h"
#include "platform/http_filter.h"
#include "platform/storage_streams.h"

namespace orvelle::http {

// What one exchange sends.
struct exchange_request {
  std::string method;                     // an HTTP token
  std::string url;                        // absolute http or https, already checked
  std::string origin;                     // "scheme://host:port", the only part logged
  std::vector<std::string> header_lines;  // "Name: value", in order, without CR or LF
  com_ptr<IInputStream> body;             // null: no body
  int64_t body_length = -1;               // the body's exact length; -1: unknown (chunked)
  long connect_timeout_s = 30;
  long stall_timeout_s = 60;
};

// How it ended.
struct exchange_result {
  // S_OK when a response was received; E_CANCELLED after cancel(); otherwise the send
  // failure (platform/http_errors.h, or the body stream's own error).
  HRESULT error = S_OK;
  int32_t status = 0;
  std::string reason;
  std::string body;
  bool body_too_large = false;  // the body passed max_response_body and was dropped
};

struct exchange_callbacks {
  // Called on pool workers, not concurrently with itself; reports may be coalesced.
  std::function<void(const HttpProgress&)> progress;
  // Called exactly once, on a pool worker.
  std::function<void(exchange_result)> done;
};

class curl_engine {
 public:
  // The process's engine; its thread starts at the first call and runs until exit.
  static curl_engine& instance();

  // Queues the exchange and returns its id (never 0).
  virtual uint64_t start(exchange_request request, exchange_callbacks callbacks) = 0;
  // Ends the exchange with E_CANCELLED unless it has ended already. Never blocks.
  virtual void cancel(uint64_t id) = 0;

 protected:
  curl_engine() = default;
  virtual ~curl_engine() = default;
  curl_engine(const curl_engine&) = delete;
  curl_engine& operator=(const curl_engine&) = delete;
};

// The time-outs for a new exchange, from ORVELLE_HTTP_CONNECT_TIMEOUT_S and
// ORVELLE_HTTP_STALL_TIMEOUT_S (positive whole seconds; otherwise 30 and 60).
long connect_timeout_setting();
long stall_timeout_setting();

}  // namespace orvelle::http
