/*
 * Keeps a request's header fields in a vector, checking each one before it is stored. Append
 * copies and validates its strings before taking the lock, which guards only the vector. GetAt
 * hands out strings that the caller owns.
 */
#include "platform/http_headers.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvelle/hstring.h"
#include "platform/http_token.h"
#include "platform/implements.h"
#include "platform/storage_streams.h"  // E_BOUNDS

namespace orvelle {
namespace {

// A CR or LF would end the field's line early and let the rest be read as another header. For
// example, "a\r\nX: 1" is refused at its second character, while an empty value passes.
bool is_valid_value(std::u16string_view value) {
  for (char16_t c : value)
    if (c == u'\r' || c == u'\n' || c == u'\0') return false;
  return true;
}

class HttpRequestHeaderCollectionImpl final
    : public implements<HttpRequestHeaderCollectionImpl, IHttpRequestHeaderCollection> {
 public:
  static constexpr const char16_t* runtime_class_name =
      u"Orvelle.Web.Http.Headers.HttpRequestHeaderCollection";

  HRESULT Append(HSTRING name, HSTRING value) noexcept override try {
    hstring n = hstring::copy_of(name), v = hstring::copy_of(value);
    if (!http::is_token(n.view()) || !is_valid_value(v.view())) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_);
    fields_.emplace_back(std::move(n), std::move(v));
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

  HRESULT get_Size(uint32_t* size) noexcept override {
    if (!size) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    *size = static_cast<uint32_t>(fields_.size());
    return S_OK;
  }

  HRESULT GetAt(uint32_t index, HSTRING* name, HSTRING* value) noexcept override try {
    if (!name || !value) return E_POINTER;
    *name = *value = nullptr;
    std::lock_guard<std::mutex> lock(m_);
    // With two fields stored, index 1 is the last valid one and 2 gives E_BOUNDS; an empty
    // collection refuses every index.
    if (index >= fields_.size()) return E_BOUNDS;
    // Both copies exist before either is detached, so a copy that throws leaves both outputs null
    // and leaks nothing.
    hstring n = fields_[index].first, v = fields_[index].second;
    *name = n.detach();
    *value = v.detach();
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

 private:
  std::mutex m_;
  std::vector<std::pair<hstring, hstring>> fields_;
};

}  // namespace

com_ptr<IHttpRequestHeaderCollection> HttpRequestHeaderCollection::Create() {
  return make<HttpRequestHeaderCollectionImpl>();
}

}  // namespace orvelle
