/*
 * Implements request content as a thin holder of an input stream and an optional length. The
 * transport takes the stream through GetInputStream and pulls the body itself, while
 * ReadAsStringAsync drains the same stream into memory. Both share one read position, so whatever
 * one consumes is gone for the other.
 */
#include "platform/http_stream_content.h"

#include <optional>
#include <string>

#include "orvelle/hstring.h"
#include "orvelle/utf.h"
#include "platform/async_operation.h"
#include "platform/buffer.h"
#include "platform/implements.h"
#include "platform/task.h"

namespace orvelle {
namespace {

class HttpStreamContentImpl final
    : public implements<HttpStreamContentImpl, IHttpContent, IHttpContentSource> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Web.Http.HttpStreamContent";

  HttpStreamContentImpl(IInputStream* stream, std::optional<uint64_t> length)
      : stream_(stream), length_(length) {}

  HRESULT ReadAsStringAsync(
      IAsyncOperationWithProgress<HSTRING, uint64_t>** operation) noexcept override try {
    if (!operation) return E_POINTER;
    *operation = nullptr;
    // The lambda captures this local reference and not the object, so the content may be released
    // while the read is still running.
    com_ptr<IInputStream> stream = stream_;
    create_async<IAsyncOperationWithProgress<HSTRING, uint64_t>>(
        [stream](progress_reporter<uint64_t> progress, cancellation_token cancel) {
          std::string bytes;
          com_ptr<ByteBuffer> buffer = make<ByteBuffer>(http::body_piece);
          for (;;) {
            if (cancel.is_canceled()) throw hresult_canceled();
            com_ptr<IAsyncOperationWithProgress<IBuffer*, uint32_t>> read;
            check_hresult(stream->ReadAsync(buffer.get(), http::body_piece,
                                            InputStreamOptions::Partial, read.put()));
            // Waiting here before the next pass lets one buffer serve every read. The bytes are
            // taken from the returned piece, since a stream may answer with a buffer other than
            // the one it was given.
            com_ptr<IBuffer> piece = create_task(read).get();
            const uint32_t n = buffer_length(piece.get());
            // With Partial a short read is normal, so only an empty piece marks the end.
            if (n == 0) break;
            // Checked before appending, so the string never exceeds the limit: sixteen full 1 MiB
            // pieces pass, and one more byte fails with E_BOUNDS.
            if (bytes.size() + n > http::max_response_body) throw hresult_error(E_BOUNDS);
            bytes.append(reinterpret_cast<const char*>(buffer_bytes(piece.get())), n);
            progress.report(bytes.size());
          }
          // Decoding waits for the whole body because a UTF-8 sequence may be split between two
          // pieces.
          return hstring(to_utf16(bytes));
        })
        .copy_to(operation);
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

  HRESULT TryComputeLength(uint64_t* length, bool* succeeded) noexcept override {
    // A declared length of 0 reports success with 0, whereas an undeclared one reports false with
    // 0.
    if (!length || !succeeded) return E_POINTER;
    *length = length_.value_or(0);
    *succeeded = length_.has_value();
    return S_OK;
  }

  HRESULT GetInputStream(IInputStream** stream) noexcept override {
    if (!stream) return E_POINTER;
    stream_.copy_to(stream);
    return S_OK;
  }

 private:
  const com_ptr<IInputStream> stream_;
  const std::optional<uint64_t> length_;
};

}  // namespace

com_ptr<IHttpContent> HttpStreamContent::CreateFromInputStream(IInputStream* stream) {
  if (!stream) throw hresult_error(E_POINTER);
  return make<HttpStreamContentImpl>(stream, std::nullopt);
}

com_ptr<IHttpContent> HttpStreamContent::CreateFromInputStream(IInputStream* stream,
                                                               uint64_t length) {
  if (!stream) throw hresult_error(E_POINTER);
  return make<HttpStreamContentImpl>(stream, length);
}

}  // namespace orvelle
