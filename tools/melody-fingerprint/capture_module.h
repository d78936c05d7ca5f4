#pragma once

// The boundary between melody-fingerprint and its capture module,
// libmelody_fingerprint_capture.so. The module holds everything that reaches the recognition
// library through the platform; the tool loads it only for --capture, so that fingerprinting a
// file does not pay for loading the platform and all it links (HTTP, TLS, audio).

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"

namespace melody_fingerprint {

// The module's one entry, found by name: records and fingerprints as captureFingerprint()
// describes (progress may be null). True with the bytes in `fingerprint`; false with a one-line
// reason in `error`. Never throws.
using CaptureEntry = bool(int seconds, int type, const CaptureProgress* progress,
                          std::vector<uint8_t>* fingerprint, std::string* error);

inline constexpr char kCaptureModule[] = "libmelody_fingerprint_capture.so";
inline constexpr char kCaptureEntry[] = "melody_fingerprint_capture";

}  // namespace melody_fingerprint
