// The ALSA implementation of the audio client (platform/audio_client.h): what
// ActivateAudioInterfaceAsync creates for a capture device.
#pragma once

#include <string>

#include "orvelle/com_ptr.h"
#include "orvelle/unknown.h"

namespace orvelle {

// Opens the ALSA capture device `device` and returns its audio client (IAudioClient2) as
// IUnknown. Raises hresult_error with the translated ALSA code (platform/alsa_error.h) when the
// device cannot be opened.
com_ptr<IUnknown> open_alsa_audio_client(const std::string& device);

}  // namespace orvelle
