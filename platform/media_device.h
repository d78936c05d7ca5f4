// Which audio capture device is the default.
//
// The default capture device is the ALSA capture device "default", or the one named by the
// environment variable ORVELLE_CAPTURE_DEVICE when it is set and not empty.
#pragma once

#include <cstdint>

#include "orvelle/hstring.h"

enum class AudioDeviceRole : int32_t { Default = 0, Communications = 1 };

namespace orvelle {

class MediaDevice final {
 public:
  // The id of the default capture device for `role` (both roles use the same device), to pass
  // to ActivateAudioInterfaceAsync. The empty string when there is no such device (no sound
  // card, or a name that the ALSA configuration does not know). A device that exists but
  // refuses access, or is busy, still has its id: activating it reports why. Raises
  // hresult_error (E_OUTOFMEMORY) only when memory runs out.
  static hstring GetDefaultAudioCaptureId(AudioDeviceRole role);
  MediaDevice() = delete;
};

}  // namespace orvelle
