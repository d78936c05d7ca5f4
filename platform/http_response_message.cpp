/*
 * Builds the immutable response object from a status, a reason and a body held in memory.
 * make_response wraps the body in a content object and gives that to the message, so status and
 * reason can be read whatever became of the body. An oversized body survives only as a flag, which
 * reads and length queries consult. Nothing changes after construction, so no lock is needed.
 */
#include "platform/http_response_message.h"

#include <memory>
#include <string>
#include <utility>

#include "orvelle/hstring.h"
#include "orvelle/utf.h"
#include "platform/async_operation.h"
#include "platform/implements.h"
#include "platform/storage_streams.h"  // E_BOUNDS

namespace orvelle::http {
namespace {

// The received body, kept in memory (it is at most max_response_body bytes).
class HttpBufferedContent final : public implements<HttpBufferedContent, IHttpContent> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Web.Http.HttpBufferContent";

  HttpBufferedContent(std::string body, bool too_large)
      : body_(std::make_shared<const std::string>(std::move(body))), too_large_(too_large) {}

  HRESULT ReadAsStringAsync(
      IAsyncOperationWithProgress<HSTRING, uint64_t>** operation) noexcept override try {
    if (!operation) return E_POINTER;
    *operation = nullptr;
    // The operation captures a share of the body rather than this, so the content object may be
    // released during a read, and no read copies the raw bytes.
    auto body = body_;
    const bool too_large = too_large_;
    create_async<IAsyncOperationWithProgress<HSTRING, uint64_t>>(
        [body, too_large](progress_reporter<uint64_t> progress, cancellation_token cancel) {
          // Thrown inside the operation, so ReadAsStringAsync itself still returns S_OK and the
          // error arrives as the operation's result.
          if (too_large) throw hresult_error(E_BOUNDS);
          // Checked once, before the conversion; a cancel that comes later does not interrupt
          // to_utf16.
          if (cancel.is_canceled()) throw hresult_canceled();
          // The bytes are already in memory, so one report carries the full size: 1200 for a body
          // of 1200 bytes, 0 for an empty one.
          progress.report(body->size());
          return hstring(to_utf16(*body));
        })
        .copy_to(operation);
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

  // Both an empty and an oversized body give length 0; only succeeded, true for the first and
  // false for the second, tells them apart.
  HRESULT TryComputeLength(uint64_t* length, bool* succeeded) noexcept override {
    if (!length || !succeeded) return E_POINTER;
    *succeeded = !too_large_;
    *length = too_large_ ? 0 : body_->size();
    return S_OK;
  }

 private:
  const std::shared_ptr<const std::string> body_;
  const bool too_large_;
};

class HttpResponseMessageImpl final
    : public implements<HttpResponseMessageImpl, IHttpResponseMessage> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Web.Http.HttpResponseMessage";

  // The reason is decoded from UTF-8 once here, and get_ReasonPhrase then only duplicates the
  // finished string.
  HttpResponseMessageImpl(int32_t status, std::string reason, com_ptr<IHttpContent> content)
      : status_(status), reason_(hstring::from_utf8(reason)), content_(std::move(content)) {}

  HRESULT get_Content(IHttpContent** value) noexcept override {
    if (!value) return E_POINTER;
    content_.copy_to(value);
    return S_OK;
  }
  HRESULT get_IsSuccessStatusCode(bool* value) noexcept override {
    if (!value) return E_POINTER;
    *value = status_ >= 200 && status_ <= 299;
    return S_OK;
  }
  HRESULT get_ReasonPhrase(HSTRING* value) noexcept override {
    if (!value) return E_POINTER;
    return WindowsDuplicateString(reason_.get(), value);
  }
  HRESULT get_StatusCode(int32_t* value) noexcept override {
    if (!value) return E_POINTER;
    *value = status_;
    return S_OK;
  }

 private:
  const int32_t status_;
  const hstring reason_;
  const com_ptr<IHttpContent> content_;
};

}  // namespace

com_ptr<IHttpResponseMessage> make_response(int32_t status, std::string reason, std::string body,
                                            bool body_too_large) {
  com_ptr<IHttpContent> content =
      make<HttpBufferedContent>(body_too_large ? std::string() : std::move(body), body_too_large);
  return make<HttpResponseMessageImpl>(status, std::move(reason), std::move(content));
}

}  // namespace orvelle::http
