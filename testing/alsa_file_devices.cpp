/*
 * Builds an ALSA configuration as text and points ALSA at it through ALSA_CONFIG_PATH. The Add and
 * SetDefault calls append definitions in memory, so one made after Write() reaches the file only
 * with another Write().
 */
#include "testing/alsa_file_devices.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace orvelle::test {

AlsaFileDevices::AlsaFileDevices()
    : folder_("orvelle-alsa"), config_("pcm.discard { type null }\n") {}

void AlsaFileDevices::AddFile(const std::string& name, const std::string& raw_file,
                              const std::string& slave) {
  // Reads take their data from infile; the null pcm underneath stands in for hardware. The slave
  // text lands inside the slave braces, so it can fix format, rate and channels.
  config_ += "pcm." + name + " { type file slave { pcm \"discard\" " + slave +
             " } file \"/dev/null\" infile \"" + raw_file + "\" format \"raw\" }\n";
}

void AlsaFileDevices::AddRaw(const std::string& name, std::string_view samples,
                             const std::string& slave) {
  const std::string file = path(name + ".raw");
  std::ofstream out(file, std::ios::binary);
  out.write(samples.data(), static_cast<std::streamsize>(samples.size()));
  out.close();
  // Checked after close(), since buffered bytes may fail to reach the disk only then.
  if (!out) throw std::runtime_error("cannot write " + file);
  AddFile(name, file, slave);
}

void AlsaFileDevices::AddUnreadable(const std::string& name) {
  const std::string file = path(name + ".raw");
  // The temporary stream closes at the end of this statement, so the content is written before
  // mode 0 blocks opening.
  std::ofstream(file) << "xx";
  ::chmod(file.c_str(), 0);
  AddFile(name, file);
}

void AlsaFileDevices::SetDefault(const std::string& device, const std::string& slave) {
  // The "!" replaces an existing default instead of merging with it; plug converts between the
  // caller's format and the slave's.
  config_ += "pcm.!default { type plug slave { pcm \"" + device + "\" " + slave + " } }\n";
}

void AlsaFileDevices::Write() {
  std::ofstream out(config_path());
  out << config_;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + config_path());
}

void AlsaFileDevices::Install() {
  Write();
  ::setenv("ALSA_CONFIG_PATH", config_path().c_str(), 1);
}

std::unique_ptr<AlsaFileDevices> InstallCaptureTestDevices(std::string_view samples) {
  auto devices = std::make_unique<AlsaFileDevices>();
  devices->AddRaw("fb", samples);
  devices->AddUnreadable("locked");
  devices->SetDefault("fb", "format S16_LE rate 8000 channels 1");
  devices->Install();
  ::unsetenv("ORVELLE_CAPTURE_DEVICE");
  return devices;
}

}  // namespace orvelle::test
