/*
 * Wraps a method name in an immutable object, with one shared object each for GET, POST and PUT.
 * Create does not look for a shared one, so Create(u"GET") has the same text as Get() but a
 * different identity.
 */
#include "platform/http_method.h"

#include <string>

#include "orvelle/hstring.h"
#include "platform/http_token.h"
#include "platform/implements.h"

namespace orvelle {
namespace {

class HttpMethodImpl final : public implements<HttpMethodImpl, IHttpMethod> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Web.Http.HttpMethod";

  explicit HttpMethodImpl(std::u16string_view name) : name_(name) {}

  HRESULT get_Method(HSTRING* value) noexcept override try {
    if (!value) return E_POINTER;
    *value = nullptr;
    *value = hstring(name_).detach();
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

 private:
  const std::u16string name_;
};

}  // namespace

// The shared methods are made once and never destroyed, so that a request still in flight at
// exit keeps a valid method.
com_ptr<IHttpMethod> HttpMethod::Get() {
  // detach leaves the first reference with the static pointer and each returned com_ptr adds its
  // own, so callers' releases cannot destroy the object. Initialization of a local static is
  // thread-safe, so simultaneous first calls still share one object.
  static IHttpMethod* const m = make<HttpMethodImpl>(u"GET").detach();
  return com_ptr<IHttpMethod>(m);
}

com_ptr<IHttpMethod> HttpMethod::Post() {
  static IHttpMethod* const m = make<HttpMethodImpl>(u"POST").detach();
  return com_ptr<IHttpMethod>(m);
}

com_ptr<IHttpMethod> HttpMethod::Put() {
  static IHttpMethod* const m = make<HttpMethodImpl>(u"PUT").detach();
  return com_ptr<IHttpMethod>(m);
}

com_ptr<IHttpMethod> HttpMethod::Create(std::u16string_view name) {
  if (!http::is_token(name)) throw hresult_error(E_INVALIDARG);
  return make<HttpMethodImpl>(name);
}

}  // namespace orvelle
