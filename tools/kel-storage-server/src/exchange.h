// One HTTP request as the storage service sees it, and the ways to answer it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelstore {

// Made by the HTTP server for each request and used by the one thread that serves its
// connection. The service answers through exactly one of Reply, CloseWithoutReply or Stall;
// the server closes the connection afterwards whenever the body was not read to its end.
class Exchange {
 public:
  enum class BodyResult {
    kComplete,    // the whole body went to the sink
    kTooLarge,    // the body passed the limit; what came before went to the sink
    kMalformed,   // bad chunked framing
    kSinkFailed,  // the sink returned false
    kBroken,      // the connection failed, timed out, or the server is stopping
  };
  // Takes the body in pieces as it arrives; returns false to stop reading.
  using BodySink = std::function<bool(const char* data, size_t size)>;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  virtual ~Exchange() = default;

  virtual std::string_view Method() const = 0;
  // The request target as sent: path and query, still percent-encoded.
  virtual std::string_view Target() const = 0;
  // Values of every header field with this name (compared case-insensitively), in order.
  virtual std::vector<std::string> HeaderValues(std::string_view name) const = 0;
  // The declared body length; std::nullopt for a chunked body.
  virtual std::optional<uint64_t> ContentLength() const = 0;
  // "HOST:PORT" of this server as the client reached it, an IPv6 host in brackets.
  virtual std::string LocalAuthority() const = 0;

  // Streams the body into sink (nullptr discards it), stopping after more than limit bytes.
  // Callable once; later calls return the first result without reading.
  virtual BodyResult ReadBody(uint64_t limit, const BodySink& sink) = 0;

  // Sends a reply with a JSON body.
  virtual void Reply(int status, std::string_view json) = 0;
  // Closes the connection without a reply.
  virtual void CloseWithoutReply() = 0;
  // Stays silent, reading nothing, until the client closes, the server stops or a bound
  // passes; then closes without a reply.
  virtual void Stall() = 0;
  // Names an injected fault for the request log.
  virtual void NoteFault(std::string name) = 0;
  // From now on Reply records the status for the log but sends nothing, and the connection
  // closes after the request.
  virtual void LoseReply() = 0;
};

}  // namespace kelstore
