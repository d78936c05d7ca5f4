// Reading one HTTP/1.1 request from its bytes, in pieces of any size as they arrive: first the
// header, then the body (fixed length or chunked), which is never held but handed on piece by
// piece. It does no I/O: the server's event loop feeds it the header, the thread that serves
// the request feeds it the body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelstore {

// Largest request header taken; a longer one is a bad request.
inline constexpr uint32_t kHeaderLimit = 16 * 1024;

// Used by one thread at a time; not copyable or movable (the parser points into it).
class RequestReader final {
 public:
  enum class Status {
    kNeedMore,    // everything given was used, or what is left is an incomplete piece
    kDone,        // the header (PutHeader) or the whole body (PutBody, PutEof) is complete
    kBad,         // not a request this server reads (PutHeader), or bad chunked framing
    kTooLarge,    // the body passed the limit; what came before went to the sink
    kSinkFailed,  // the sink returned false
  };
  // Takes the body in pieces; returns false to stop reading.
  using BodySink = std::function<bool(const char* data, size_t size)>;

  RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  ~RequestReader();

  // Feeds bytes of the header. Returns how many were used; the rest belongs to the body (or
  // to the next request). Once it said kDone or kBad it uses nothing more.
  size_t PutHeader(std::string_view bytes, Status* status);

  // Only after PutHeader said kDone:
  std::string_view Method() const;
  std::string_view Target() const;
  bool KeepAlive() const;
  bool ExpectContinue() const;
  // Values of every header field with this name (compared case-insensitively), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The declared body length, 0 when none is declared; std::nullopt for a chunked body.
  std::optional<uint64_t> ContentLength() const;

  // Sets where the body goes: at most limit bytes to sink (a null or empty sink drops them).
  // The sink must outlive the calls of PutBody and PutEof.
  void StartBody(uint64_t limit, const BodySink* sink);
  // Feeds bytes of the body; returns how many were used (kNeedMore with bytes left over means
  // that an incomplete chunk header waits for more). After anything but kNeedMore it uses
  // nothing more.
  size_t PutBody(std::string_view bytes, Status* status);
  // The peer closed the connection: kDone when the body is complete, otherwise kBad.
  Status PutEof();
  // Whether the body is complete (at once true for a request without one).
  bool BodyDone() const;
  // Body bytes handed to the sink so far.
  uint64_t BodyBytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelstore
