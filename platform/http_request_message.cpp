/*
 * Holds the parts of one request as counted references behind a single lock. The getters share one
 * template, and the setters for method and address another; content has its own setter because
 * null is allowed there. Each access is atomic only by itself, so a reader fetching several parts
 * during a change can see old and new ones mixed.
 */
#include "platform/http_request_message.h"

#include <mutex>
#include <utility>

#include "platform/implements.h"

namespace orvelle {
namespace {

class HttpRequestMessageImpl final
    : public implements<HttpRequestMessageImpl, IHttpRequestMessage> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Web.Http.HttpRequestMessage";

  HttpRequestMessageImpl()
      : headers_(HttpRequestHeaderCollection::Create()), method_(HttpMethod::Get()) {}

  HRESULT get_Content(IHttpContent** value) noexcept override { return get(content_, value); }
  HRESULT put_Content(IHttpContent* value) noexcept override {
    // Declared before the lock guard so that it is destroyed after it. In the other order, the old
    // content's last Release would run under m_, and would deadlock if it called back into this
    // message.
    com_ptr<IHttpContent> keep(value);
    std::lock_guard<std::mutex> lock(m_);
    std::swap(content_, keep);  // the old content is released outside the lock
    return S_OK;
  }
  HRESULT get_Headers(IHttpRequestHeaderCollection** value) noexcept override {
    return get(headers_, value);
  }
  HRESULT get_Method(IHttpMethod** value) noexcept override { return get(method_, value); }
  HRESULT put_Method(IHttpMethod* value) noexcept override { return put(method_, value); }
  HRESULT get_RequestUri(IUriRuntimeClass** value) noexcept override { return get(uri_, value); }
  HRESULT put_RequestUri(IUriRuntimeClass* value) noexcept override { return put(uri_, value); }

 private:
  template <class T>
  HRESULT get(const com_ptr<T>& field, T** value) noexcept {
    if (!value) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    // The caller's reference is added under the lock, so a setter on another thread cannot release
    // the object first.
    field.copy_to(value);
    return S_OK;
  }
  template <class T>
  HRESULT put(com_ptr<T>& field, T* value) noexcept {
    // Because null is refused, method_ keeps a value from construction on, and an address once set
    // can be replaced but not cleared.
    if (!value) return E_POINTER;
    com_ptr<T> keep(value);
    std::lock_guard<std::mutex> lock(m_);
    std::swap(field, keep);  // the old value is released outside the lock
    return S_OK;
  }

  std::mutex m_;
  const com_ptr<IHttpRequestHeaderCollection> headers_;
  com_ptr<IHttpContent> content_;
  com_ptr<IHttpMethod> method_;
  com_ptr<IUriRuntimeClass> uri_;
};

}  // namespace

com_ptr<IHttpRequestMessage> HttpRequestMessage::Create() {
  return make<HttpRequestMessageImpl>();
}

com_ptr<IHttpRequestMessage> HttpRequestMessage::Create(IHttpMethod* method,
                                                        IUriRuntimeClass* uri) {
  com_ptr<IHttpRequestMessage> m = Create();
  // The setters supply the null checks; if either fails, the exception releases the partly filled
  // message.
  check_hresult(m->put_Method(method));
  check_hresult(m->put_RequestUri(uri));
  return m;
}

}  // namespace orvelle
