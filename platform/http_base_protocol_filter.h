// HttpBaseProtocolFilter: the filter that speaks HTTP/1.1 on the network.
//
// Every filter sends through one transfer engine per process (platform/curl_engine.h), whose
// connection cache lets exchanges to the same host reuse a connection although each has its
// own client and filter. What it does, whatever the caller sets:
// - redirects are returned as responses, never followed, so header fields (a token, say)
//   never travel to another host;
// - https verifies the server's certificate and name against the system's trusted roots;
// - no "Expect: 100-continue" is sent;
// - connecting may take at most ORVELLE_HTTP_CONNECT_TIMEOUT_S seconds (default 30), and an
//   exchange may stay at most ORVELLE_HTTP_STALL_TIMEOUT_S seconds (default 60) without a byte
//   moving either way; both are read at each send (positive whole numbers; anything else
//   keeps the default) and a time-out fails the send;
// - a response body above http::max_response_body makes reading the content fail.
// No cache is kept: the cache settings are accepted and kept, and change nothing.
#pragma once

#include <cstdint>

#include "orvelle/com_ptr.h"
#include "orvelle/unknown.h"
#include "platform/http_filter.h"

enum class HttpCacheReadBehavior : int32_t { Default = 0, MostRecent = 1, OnlyFromCache = 2 };
enum class HttpCacheWriteBehavior : int32_t { Default = 0, NoCache = 1 };

struct IHttpCacheControl : IInspectable {
  static constexpr GUID iid = {
      0x7B02C4E8, 0x31F6, 0x4A59, {0xBD, 0x27, 0x68, 0x1E, 0x95, 0x0C, 0xA3, 0x4F}};

  virtual HRESULT get_ReadBehavior(HttpCacheReadBehavior* value) noexcept = 0;
  // E_INVALIDARG for a value outside the enumeration.
  virtual HRESULT put_ReadBehavior(HttpCacheReadBehavior value) noexcept = 0;
  virtual HRESULT get_WriteBehavior(HttpCacheWriteBehavior* value) noexcept = 0;
  // E_INVALIDARG for a value outside the enumeration.
  virtual HRESULT put_WriteBehavior(HttpCacheWriteBehavior value) noexcept = 0;

 protected:
  IHttpCacheControl() = default;
  ~IHttpCacheControl() = default;
};

struct IHttpBaseProtocolFilter : IInspectable {
  static constexpr GUID iid = {
      0x93E5D1A0, 0x4C28, 0x4F7B, {0xA1, 0x36, 0x0D, 0x8B, 0x52, 0xE7, 0x19, 0x6A}};

  // The filter's cache settings (the same object on every call).
  virtual HRESULT get_CacheControl(IHttpCacheControl** value) noexcept = 0;

 protected:
  IHttpBaseProtocolFilter() = default;
  ~IHttpBaseProtocolFilter() = default;
};

namespace orvelle {

// Runtime class "Orvelle.Web.Http.Filters.HttpBaseProtocolFilter"; the object also answers to
// IHttpFilter.
class HttpBaseProtocolFilter final {
 public:
  static com_ptr<IHttpBaseProtocolFilter> Create();
  HttpBaseProtocolFilter() = delete;
};

}  // namespace orvelle
