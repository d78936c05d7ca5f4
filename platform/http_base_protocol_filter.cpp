/*
 * Turns a request message into a transfer on the shared curl engine and reports the outcome
 * through an asynchronous operation. SendRequestAsync first has describe copy the address, method,
 * header fields and body stream into a plain exchange_request, so a bad message is refused before
 * the engine is involved. The engine then drives the operation through two callbacks, one for
 * progress and one for the end, while cancelling the operation goes back to the engine by exchange
 * id. Helpers throw on failure, and the ABI method turns what they throw into an HRESULT. The
 * cache settings live beside this path and are not read by it.
 */
#include "platform/http_base_protocol_filter.h"

#include <atomic>
#include <string>
#include <utility>

#include "orvelle/hstring.h"
#include "platform/async_operation.h"
#include "platform/curl_engine.h"
#include "platform/http_stream_content.h"
#include "platform/http_token.h"
#include "platform/implements.h"

namespace orvelle {
namespace {

// Reads one text property through `get` and returns it as UTF-8.
template <class Get>
std::string read_text(Get get) {
  hstring value;
  check_hresult(get(value.put()));
  return value.to_utf8();
}

class HttpCacheControlImpl final : public implements<HttpCacheControlImpl, IHttpCacheControl> {
 public:
  static constexpr const char16_t* runtime_class_name =
      u"Orvelle.Web.Http.Filters.HttpCacheControl";

  HRESULT get_ReadBehavior(HttpCacheReadBehavior* value) noexcept override {
    if (!value) return E_POINTER;
    *value = read_.load();
    return S_OK;
  }
  HRESULT put_ReadBehavior(HttpCacheReadBehavior value) noexcept override {
    // An enum crossing the ABI can carry any int32_t, so each known value is tested by name. A
    // value such as 3 returns E_INVALIDARG and leaves the stored setting as it was.
    if (value != HttpCacheReadBehavior::Default && value != HttpCacheReadBehavior::MostRecent &&
        value != HttpCacheReadBehavior::OnlyFromCache)
      return E_INVALIDARG;
    read_ = value;
    return S_OK;
  }
  HRESULT get_WriteBehavior(HttpCacheWriteBehavior* value) noexcept override {
    if (!value) return E_POINTER;
    *value = write_.load();
    return S_OK;
  }
  HRESULT put_WriteBehavior(HttpCacheWriteBehavior value) noexcept override {
    if (value != HttpCacheWriteBehavior::Default && value != HttpCacheWriteBehavior::NoCache)
      return E_INVALIDARG;
    write_ = value;
    return S_OK;
  }

 private:
  // The two settings are independent atomics, so getters and setters need no lock, but a reader
  // may see one changed before the other.
  std::atomic<HttpCacheReadBehavior> read_{HttpCacheReadBehavior::Default};
  std::atomic<HttpCacheWriteBehavior> write_{HttpCacheWriteBehavior::Default};
};

bool has_line_break(std::string_view s) {
  // The explicit length 3 puts the NUL in the search set; built from the bare literal, the view
  // would stop before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Everything the engine needs, read from the message now. Raises E_INVALIDARG for a message
// that cannot be sent.
http::exchange_request describe(IHttpRequestMessage* message) {
  if (!message) throw hresult_error(E_INVALIDARG);
  http::exchange_request q;

  com_ptr<IUriRuntimeClass> uri;
  check_hresult(message->get_RequestUri(uri.put()));
  if (!uri) throw hresult_error(E_INVALIDARG);
  q.url = read_text([&](HSTRING* v) { return uri->get_AbsoluteUri(v); });
  int32_t port = 0;
  check_hresult(uri->get_Port(&port));
  const std::string host = read_text([&](HSTRING* v) { return uri->get_Host(v); });
  q.origin = read_text([&](HSTRING* v) { return uri->get_SchemeName(v); }) + "://" +
             (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
             std::to_string(port);
  // A space or line break in the address would break up the request line it is sent on.
  if (has_line_break(q.url) || q.url.find(' ') != std::string::npos)
    throw hresult_error(E_INVALIDARG);

  com_ptr<IHttpMethod> method;
  check_hresult(message->get_Method(method.put()));
  if (!method) throw hresult_error(E_INVALIDARG);
  hstring method_name;
  check_hresult(method->get_Method(method_name.put()));
  if (!http::is_token(method_name.view())) throw hresult_error(E_INVALIDARG);
  q.method = method_name.to_utf8();

  com_ptr<IHttpRequestHeaderCollection> headers;
  check_hresult(message->get_Headers(headers.put()));
  uint32_t count = 0;
  // A null collection leaves count at 0, so the message simply has no fields of its own.
  if (headers) check_hresult(headers->get_Size(&count));
  for (uint32_t i = 0; i < count; ++i) {
    hstring name, value;
    check_hresult(headers->GetAt(i, name.put(), value.put()));
    // Checked again: the collection may be someone else's.
    if (!http::is_token(name.view())) throw hresult_error(E_INVALIDARG);
    std::string v = value.to_utf8();
    // Each value becomes part of one header line, so a value like "a\r\nX: b" would otherwise go
    // out as two fields.
    if (has_line_break(v)) throw hresult_error(E_INVALIDARG);
    q.header_lines.push_back(name.to_utf8() + ": " + v);
  }

  com_ptr<IHttpContent> content;
  check_hresult(message->get_Content(content.put()));
  if (content) {
    // Content that does not expose its stream through IHttpContentSource cannot be sent, whatever
    // else it implements.
    com_ptr<IHttpContentSource> source = content.try_as<IHttpContentSource>();
    if (!source) throw hresult_error(E_INVALIDARG);
    check_hresult(source->GetInputStream(q.body.put()));
    if (!q.body) throw hresult_error(E_INVALIDARG);
    uint64_t length = 0;
    bool known = false;
    check_hresult(content->TryComputeLength(&length, &known));
    if (known) {
      // body_length is signed, so a larger length would turn negative in the cast.
      if (length > static_cast<uint64_t>(INT64_MAX)) throw hresult_error(E_INVALIDARG);
      q.body_length = static_cast<int64_t>(length);
    }
  }

  q.connect_timeout_s = http::connect_timeout_setting();
  q.stall_timeout_s = http::stall_timeout_setting();
  return q;
}

class HttpBaseProtocolFilterImpl final
    : public implements<HttpBaseProtocolFilterImpl, IHttpBaseProtocolFilter, IHttpFilter> {
 public:
  static constexpr const char16_t* runtime_class_name =
      u"Orvelle.Web.Http.Filters.HttpBaseProtocolFilter";

  HRESULT get_CacheControl(IHttpCacheControl** value) noexcept override {
    if (!value) return E_POINTER;
    cache_.copy_to(value);
    return S_OK;
  }

  HRESULT SendRequestAsync(IHttpRequestMessage* request,
                           IHttpSendOperation** operation) noexcept override try {
    if (!operation) return E_POINTER;
    *operation = nullptr;
    http::exchange_request q = describe(request);

    com_ptr<async_operation<IHttpSendOperation>> op = make<async_operation<IHttpSendOperation>>();
    http::exchange_callbacks callbacks;
    // Both callbacks hold a reference to op, which keeps it alive for the engine even if the
    // caller drops the operation early.
    callbacks.progress = [op](const HttpProgress& p) { op->report_progress(p); };
    callbacks.done = [op](http::exchange_result r) {
      // Cancellation is tested ahead of the general failure check so that it ends the operation as
      // Canceled, not as Error.
      if (r.error == E_CANCELLED) {
        op->complete_canceled();
      } else if (FAILED(r.error)) {
        op->fail(r.error);
      } else {
        // Building the response can throw; catching it here still ends the operation, with that
        // error, and keeps the exception out of the engine.
        try {
          op->complete(http::make_response(r.status, std::move(r.reason), std::move(r.body),
                                           r.body_too_large));
        } catch (...) {
          op->fail(to_hresult());
        }
      }
    };
    http::curl_engine& engine = http::curl_engine::instance();
    const uint64_t id = engine.start(std::move(q), std::move(callbacks));
    // The id exists only once start has returned. The caller gets the operation after this
    // registration, so it cannot cancel before the callback is in place.
    op->token().register_callback([&engine, id] { engine.cancel(id); });
    *operation = com_ptr<IHttpSendOperation>(op).detach();
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

 private:
  const com_ptr<IHttpCacheControl> cache_ = make<HttpCacheControlImpl>();
};

}  // namespace

com_ptr<IHttpBaseProtocolFilter> HttpBaseProtocolFilter::Create() {
  return make<HttpBaseProtocolFilterImpl>();
}

}  // namespace orvelle
