// HTTP request methods.
//
// HttpMethod::Get(), Post() and Put() return the same object on every call, for the life of
// the process, so a method may be compared by identity (pointer equality of the interface)
// as well as by its text. Create makes a method of another name, which is a new object.
#pragma once

#include <string_view>

#include "orvelle/com_ptr.h"
#include "orvelle/unknown.h"

struct IHttpMethod : IInspectable {
  static constexpr GUID iid = {
      0x7D1C04A5, 0x2B7E, 0x4F31, {0x8C, 0x55, 0x1A, 0x6E, 0x90, 0x3D, 0x41, 0x0F}};

  // The method's name as sent on the request line ("GET", "POST", ...).
  virtual HRESULT get_Method(HSTRING* value) noexcept = 0;

 protected:
  IHttpMethod() = default;
  ~IHttpMethod() = default;
};

namespace orvelle {

// Runtime class "Orvelle.Web.Http.HttpMethod".
class HttpMethod final {
 public:
  static com_ptr<IHttpMethod> Get();
  static com_ptr<IHttpMethod> Post();
  static com_ptr<IHttpMethod> Put();
  // A method named `name`, which must be a non-empty HTTP token (letters, digits and
  // !#$%&'*+-.^_`|~); anything else raises hresult_error(E_INVALIDARG).
  static com_ptr<IHttpMethod> Create(std::u16string_view name);
  HttpMethod() = delete;
};

}  // namespace orvelle
