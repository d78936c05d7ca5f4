#pragma once

// Reads fingerprint bytes back into landmarks: the 4-byte little-endian stage code, the gzip
// stream, and the container it holds ("FPVER\0" int32 5, "SFLAG\0" int32, "STAGE\0" int16
// seconds, "TH\0" int32, "NUMFP\0" four int32 counts, "FTIME\0" int32, "FP\0", then per landmark
// int16 band and int16 frame, shift 0 first). What the container does not hold, the landmarks'
// values, reads back as 0.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "FP_Landmark.h"

namespace melody_match {

// Bytes that are not a whole fingerprint; what() is one line.
class FingerprintError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Fingerprint {
  int32_t stageCode = 0;  // 1 to 5 from the engine
  int32_t seconds = 0;    // the STAGE value: 3, 6, 9, 12 or 15 from the engine
  LMArray landmarks;      // four lists, shift 0 first
};

// Decodes `size` bytes. Throws FingerprintError for a stage code outside 1..5, a stage value
// other than the one that code stands for, a damaged or truncated gzip stream, data after it,
// a container of another version or layout, or counts that disagree with the records; a
// container larger than any fingerprint can be (kMaxContainer) is refused before it is inflated
// in full.
Fingerprint readFingerprint(const uint8_t* data, size_t size);

// 70 bytes of header and 4 shifts of at most 233 frames of 5 landmarks, 4 bytes each.
inline constexpr size_t kMaxContainer = 70 + 4 * 4 * 233 * 5;

}  // namespace melody_match
