#include "platform/media_device.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <string>

#include "platform/alsa_error.h"

namespace orvelle {

hstring MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole) {
  const char* chosen = std::getenv("ORVELLE_CAPTURE_DEVICE");
  const std::string name = chosen && *chosen ? chosen : "default";
  route_alsa_messages();
  // The device is opened (without waiting for a busy one) only to learn whether it exists.
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err >= 0) snd_pcm_close(pcm);
  if (err < 0 && alsa_no_such_device(err)) return hstring();
  return hstring::from_utf8(name);
}

}  // namespace orvelle
