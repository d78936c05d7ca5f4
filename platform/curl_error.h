// Translation of libcurl's result codes into the HRESULTs of platform/http_errors.h.
#pragma once

#include <curl/curl.h>

#include "orvelle/hresult.h"

namespace orvelle::http {

// The one translation of a transfer's result. CURLE_OK gives S_OK.
HRESULT curl_error_to_hresult(CURLcode code) noexcept;
// The same for the multi interface's results. CURLM_OK gives S_OK.
HRESULT curl_error_to_hresult(CURLMcode code) noexcept;

}  // namespace orvelle::http
