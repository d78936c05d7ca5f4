// Capture devices for tests: an ALSA configuration of the test's own whose devices play raw
// files the test writes. A `file` pcm over a `null` pcm is neither paced in real time nor ever
// ends: after its file it delivers silence, so a test stops after the bytes it expects.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "testing/temp_dir.h"

namespace orvelle::test {

class AlsaFileDevices final {
 public:
  AlsaFileDevices();
  AlsaFileDevices(const AlsaFileDevices&) = delete;
  AlsaFileDevices& operator=(const AlsaFileDevices&) = delete;

  // The folder that holds the configuration; a test writes the raw files it plays there too.
  const std::string& folder() const { return folder_.path(); }
  std::string path(const std::string& name) const { return folder() + "/" + name; }

  // A device `name` that plays the raw samples of `raw_file`. `slave` holds the slave's fixed
  // parameters, e.g. "rate 48000" ("" leaves them open).
  void AddFile(const std::string& name, const std::string& raw_file, const std::string& slave = "");
  // A device `name` that plays `samples` (raw bytes in the device's format), kept in the
  // folder as name + ".raw".
  void AddRaw(const std::string& name, std::string_view samples, const std::string& slave = "");
  // A device `name` that refuses access (to any user but root): its file cannot be read.
  void AddUnreadable(const std::string& name);
  // The default device: a plug (format conversion) over `device`, with the plug's slave fixed
  // to `slave`, e.g. "format S16_LE rate 8000 channels 1" ("" leaves it open).
  void SetDefault(const std::string& device, const std::string& slave = "");

  // Writes the configuration to config_path(), for a child process's ALSA_CONFIG_PATH.
  void Write();
  // Write(), then points this process's ALSA_CONFIG_PATH at it; call it before ALSA reads any
  // configuration.
  void Install();
  std::string config_path() const { return path("asound.conf"); }

 private:
  TempDir folder_;
  std::string config_;
};

// The devices of the in-process capture tests, installed: "fb" plays `samples` (mono S16_LE),
// "locked" refuses access, and the default is a plug fixed to 8000 Hz mono S16_LE over "fb".
// ORVELLE_CAPTURE_DEVICE is cleared, so that capture opens the default.
std::unique_ptr<AlsaFileDevices> InstallCaptureTestDevices(std::string_view samples);

}  // namespace orvelle::test
