/*
 * Runs a live capture through a separately loaded module and formats its progress for the
 * terminal. captureFingerprint gets the entry point from captureEntry, which loads the module on
 * the first call, and turns a false result into a CaptureError. A failed load is remembered and
 * thrown again on later calls.
 */
#include "capture.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "capture_module.h"
#include "tool_module.h"

namespace melody_fingerprint {
namespace {

// Loads the module once; it stays loaded for the life of the process.
CaptureEntry* captureEntry() {
  static std::once_flag once;
  static CaptureEntry* entry = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    std::string why;
    void* module = loadToolModule(kCaptureModule, &why);
    if (module == nullptr) {
      failure = "cannot load the capture module (" + why + ")";
      return;
    }
    entry = reinterpret_cast<CaptureEntry*>(::dlsym(module, kCaptureEntry));
    if (entry == nullptr) failure = std::string("the capture module has no ") + kCaptureEntry;
  });
  if (entry == nullptr) throw CaptureError(failure);
  return entry;
}

}  // namespace

int longestTypeFor(int seconds) {
  // Types step by 3 s and stop at 5, so 10 s gives 3 and 20 s gives 5.
  return seconds < 3 ? 0 : std::min(seconds / 3, 5);
}

std::string meterLine(double seconds, int total, double peak, int width) {
  // Silence has no logarithm, so it is pinned to the meter's floor. A peak of 0.1 is -20 dB, which
  // fills 20 of 30 cells.
  const double db = peak > 0 ? 20.0 * std::log10(peak) : -60.0;
  const double fill = std::clamp((db + 60.0) / 60.0, 0.0, 1.0);
  const int cells = static_cast<int>(std::lround(fill * width));
  char tail[48];
  std::snprintf(tail, sizeof tail, "] %4.1f / %d s", std::min(seconds, double(total)), total);
  return "recording [" + std::string(cells, '#') + std::string(width - cells, ' ') + tail;
}

std::vector<uint8_t> captureFingerprint(int seconds, int type, const CaptureProgress& progress) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!captureEntry()(seconds, type, &progress, &bytes, &error)) throw CaptureError(error);
  return bytes;
}

}  // namespace melody_fingerprint
