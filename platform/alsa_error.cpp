/*
 * Turns negative ALSA return codes into HRESULTs and sends ALSA's diagnostics to the debug output.
 * Callers wrap ALSA calls in check_alsa, which logs and throws on failure. The message handler is
 * process-wide, so it is installed once, separately from those checks.
 */
#include "platform/alsa_error.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "orvelle/debug_output.h"
#include "platform/audio_client.h"

namespace orvelle {

HRESULT hresult_from_alsa(int code) noexcept {
  if (code >= 0) return S_OK;
  switch (-code) {
    case EACCES:
    case EPERM:
      return E_ACCESSDENIED;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case EBUSY:
      return AUDCLNT_E_DEVICE_IN_USE;
    case ENOMEM:
      return E_OUTOFMEMORY;
    case EINVAL:
      return E_INVALIDARG;
    case EPIPE:
    case ESTRPIPE:
    case EBADFD:
      return AUDCLNT_E_DEVICE_INVALIDATED;
    default:
      // The errno becomes the low 16 bits: -ETIMEDOUT (110 on Linux) gives 0x8007006E.
      return HRESULT_FROM_WIN32(static_cast<uint32_t>(-code));
  }
}

bool alsa_no_such_device(int code) noexcept {
  // Comparing the translated value keeps this in step with the switch above.
  return hresult_from_alsa(code) == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

int check_alsa(int code, const char* what) {
  if (code >= 0) return code;
  // Logged before throwing because several codes share one HRESULT, which loses ALSA's exact
  // reason.
  const std::string text = std::string("audio: ") + what + ": " + snd_strerror(code) + "\n";
  OutputDebugStringA(text.c_str());
  throw_hresult(hresult_from_alsa(code));
}

namespace {

// ALSA's messages (unknown device names, configuration errors) would otherwise go to the
// application's standard error.
void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char message[512];
  va_list args;
  va_start(args, fmt);
  // Longer messages are cut to 511 characters plus the terminator.
  std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  char text[768];
  // A zero err drops the trailing error text.
  std::snprintf(text, sizeof text, "ALSA %s:%d (%s) %s%s%s\n", file ? file : "?", line,
                function ? function : "?", message, err ? ": " : "", err ? snd_strerror(err) : "");
  OutputDebugStringA(text);
}

}  // namespace

void route_alsa_messages() noexcept {
  static std::once_flag once;
  // Concurrent first callers wait here until the handler is installed.
  std::call_once(once, [] { snd_lib_error_set_handler(&alsa_message); });
}

}  // namespace orvelle
