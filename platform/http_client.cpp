/*
 * Passes each send on to the filter that the client holds, and lets Close drop that filter while
 * other threads are sending. The lock covers only the filter pointer; the forwarded call and the
 * release in Close both happen outside it.
 */
#include "platform/http_client.h"

#include <mutex>
#include <utility>

#include "platform/http_base_protocol_filter.h"
#include "platform/implements.h"

namespace orvelle {
namespace {

class HttpClientImpl final : public implements<HttpClientImpl, IHttpClient, IClosable> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Web.Http.HttpClient";

  explicit HttpClientImpl(IHttpFilter* filter) : filter_(filter) {}

  HRESULT SendRequestAsync(IHttpRequestMessage* request,
                           IHttpSendOperation** operation) noexcept override try {
    if (!operation) return E_POINTER;
    *operation = nullptr;
    com_ptr<IHttpFilter> filter;
    {
      std::lock_guard<std::mutex> lock(m_);
      // Close calls begin_close before it empties filter_ under this lock, so a send that passes
      // the check here still finds the filter in place.
      check_closed();
      filter = filter_;
    }
    return filter->SendRequestAsync(request, operation);
  } catch (...) {
    return to_hresult();
  }

  HRESULT Close() noexcept override {
    if (!begin_close()) return S_OK;
    com_ptr<IHttpFilter> filter;
    {
      std::lock_guard<std::mutex> lock(m_);
      filter = std::move(filter_);
    }
    return S_OK;
  }

 private:
  std::mutex m_;
  com_ptr<IHttpFilter> filter_;
};

}  // namespace

com_ptr<IHttpClient> HttpClient::Create(IHttpFilter* filter) {
  if (!filter) throw hresult_error(E_POINTER);
  return make<HttpClientImpl>(filter);
}

com_ptr<IHttpClient> HttpClient::Create() {
  // The temporary filter lives to the end of this statement, by which time the client holds its
  // own reference.
  return Create(HttpBaseProtocolFilter::Create().as<IHttpFilter>().get());
}

}  // namespace orvelle
