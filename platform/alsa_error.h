// ALSA return codes as HRESULTs: the one translation used by the audio platform.
#pragma once

#include <cstdint>

#include "orvelle/hresult.h"

// Win32 code of a missing file or device.
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;

namespace orvelle {

// A negative ALSA return code (-errno) as an HRESULT: -EACCES and -EPERM E_ACCESSDENIED, -ENOENT,
// -ENODEV and -ENXIO HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), -EBUSY AUDCLNT_E_DEVICE_IN_USE,
// -ENOMEM E_OUTOFMEMORY, -EINVAL E_INVALIDARG, -EPIPE and -ESTRPIPE (overrun, suspend) and
// -EBADFD AUDCLNT_E_DEVICE_INVALIDATED, any other failure HRESULT_FROM_WIN32(errno). Zero and
// positive codes give S_OK.
HRESULT hresult_from_alsa(int code) noexcept;

// True for the codes that mean "there is no such device".
bool alsa_no_such_device(int code) noexcept;

// Raises hresult_from_alsa(code) for a negative code, after writing `what` and ALSA's text for
// it to the debug output; returns the code otherwise.
int check_alsa(int code, const char* what);

// Routes the ALSA library's own messages to the debug output instead of standard error.
// Idempotent; called before the first device is opened.
void route_alsa_messages() noexcept;

}  // namespace orvelle
