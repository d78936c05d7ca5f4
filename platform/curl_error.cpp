/*
 * Each libcurl result type has its own switch, which folds many detailed codes into a few
 * HRESULTs, so callers learn the kind of failure but not libcurl's exact cause. The argument's
 * enum type picks the overload. A code without a case of its own still comes out as a failure.
 */
#include "platform/curl_error.h"

#include "platform/http_errors.h"

namespace orvelle::http {

HRESULT curl_error_to_hresult(CURLcode code) noexcept {
  switch (code) {
    case CURLE_OK:
      return S_OK;
    case CURLE_OPERATION_TIMEDOUT:
      return E_HTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return E_HTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return E_HTTP_CANNOT_CONNECT;
    // The server closed the connection without sending a single byte, which is kept apart from
    // connections that broke while data was moving.
    case CURLE_GOT_NOTHING:
      return E_HTTP_CONNECTION_ABORTED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return E_HTTP_CONNECTION_RESET;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return E_HTTP_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
      return E_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT:
      return HRESULT_FROM_WIN32(ERROR_INTERNET_INVALID_URL);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HRESULT_FROM_WIN32(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    case CURLE_OUT_OF_MEMORY:
      return E_OUTOFMEMORY;
    // One of the program's own callbacks stopped the transfer, so this says nothing about the
    // network or the server.
    case CURLE_ABORTED_BY_CALLBACK:
      return E_ABORT;
    default:
      return E_HTTP_INTERNAL_ERROR;
  }
}

HRESULT curl_error_to_hresult(CURLMcode code) noexcept {
  switch (code) {
    case CURLM_OK:
      return S_OK;
    case CURLM_OUT_OF_MEMORY:
      return E_OUTOFMEMORY;
    default:
      return E_HTTP_INTERNAL_ERROR;
  }
}

}  // namespace orvelle::http
