// Request content streamed from an IInputStream.
//
// The transport pulls the body through the stream's ReadAsync while it sends (each read asks
// for at most http::body_piece bytes, the next read starts only after the previous one
// completed, and at most a few pieces are read ahead of the one being sent), so the body is
// never held whole. A content made with its length is sent with that Content-Length: a stream
// that ends before it fails the send with http::E_BODY_TOO_SHORT, one that gives more with
// http::E_BODY_TOO_LONG. Without a length the body goes out with chunked transfer coding and an
// empty buffer from the stream ends it. A read that fails or is cancelled aborts the exchange
// without ending the body, so the server never takes a shortened body for a complete one; the
// send then fails with the read's error (E_ABORT for a cancelled read). A stream can be sent
// once: it is not rewound.
#pragma once

#include <cstdint>

#include "orvelle/com_ptr.h"
#include "platform/http_content.h"
#include "platform/storage_streams.h"

// What the transport reads a request body from; implemented by every content made here.
struct IHttpContentSource : IUnknown {
  static constexpr GUID iid = {
      0x1F9E62B4, 0x3D70, 0x4C1B, {0x86, 0xA3, 0x57, 0x0C, 0xE4, 0x19, 0x2B, 0x6D}};

  // The stream the body is read from (AddRef'd).
  virtual HRESULT GetInputStream(IInputStream** stream) noexcept = 0;

 protected:
  IHttpContentSource() = default;
  ~IHttpContentSource() = default;
};

namespace orvelle {

namespace http {
// Size of the reads that pull a request body: large enough that the cost of each read (a few
// thread hops through the stream) is small against the sending of its bytes.
inline constexpr uint32_t body_piece = 1u << 20;
// How a body of announced length fails when its stream disagrees with the length.
inline constexpr HRESULT E_BODY_TOO_SHORT = HRESULT_FROM_WIN32(38);  // ERROR_HANDLE_EOF
inline constexpr HRESULT E_BODY_TOO_LONG = E_BOUNDS;
}  // namespace http

// Runtime class "Orvelle.Web.Http.HttpStreamContent".
class HttpStreamContent final {
 public:
  // Content over `stream`, which is held (AddRef'd) until the content is released. Raises
  // hresult_error(E_POINTER) for a null stream. ReadAsStringAsync on this content reads the
  // stream to its end.
  static com_ptr<IHttpContent> CreateFromInputStream(IInputStream* stream);
  // The same for a body of exactly `length` bytes, which TryComputeLength then reports.
  static com_ptr<IHttpContent> CreateFromInputStream(IInputStream* stream, uint64_t length);
  HttpStreamContent() = delete;
};

}  // namespace orvelle
