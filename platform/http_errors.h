// The HRESULTs a failed HTTP send ends with. They are the Win32 internet error codes as
// HRESULTs (0x80072Exx and 0x80072Fxx), which callers already know how to read; which transport
// failure gives which is decided in one place, platform/curl_error.cpp.
#pragma once

#include <cstdint>

#include "orvelle/hresult.h"

constexpr uint32_t ERROR_INTERNET_TIMEOUT = 12002;
constexpr uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr uint32_t ERROR_INTERNET_INVALID_URL = 12005;
constexpr uint32_t ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr uint32_t ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;
constexpr uint32_t ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;

namespace orvelle::http {

// The connection could not be made in time, or no byte moved for the stall time.
inline constexpr HRESULT E_HTTP_TIMEOUT = HRESULT_FROM_WIN32(ERROR_INTERNET_TIMEOUT);
// The host name did not resolve.
inline constexpr HRESULT E_HTTP_NAME_NOT_RESOLVED =
    HRESULT_FROM_WIN32(ERROR_INTERNET_NAME_NOT_RESOLVED);
// Nothing listens there, or the host is unreachable.
inline constexpr HRESULT E_HTTP_CANNOT_CONNECT = HRESULT_FROM_WIN32(ERROR_INTERNET_CANNOT_CONNECT);
// The server closed the connection without a response.
inline constexpr HRESULT E_HTTP_CONNECTION_ABORTED =
    HRESULT_FROM_WIN32(ERROR_INTERNET_CONNECTION_ABORTED);
// Sending or receiving failed on an open connection.
inline constexpr HRESULT E_HTTP_CONNECTION_RESET =
    HRESULT_FROM_WIN32(ERROR_INTERNET_CONNECTION_RESET);
// TLS failed: no handshake, or a certificate that does not verify.
inline constexpr HRESULT E_HTTP_SECURE_FAILURE = HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_FAILURE);
// The server's reply is not HTTP.
inline constexpr HRESULT E_HTTP_INVALID_SERVER_RESPONSE =
    HRESULT_FROM_WIN32(ERROR_HTTP_INVALID_SERVER_RESPONSE);
// Anything else that went wrong inside the transport.
inline constexpr HRESULT E_HTTP_INTERNAL_ERROR = HRESULT_FROM_WIN32(ERROR_INTERNET_INTERNAL_ERROR);

}  // namespace orvelle::http
