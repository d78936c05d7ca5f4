#pragma once

// Reads back what a fingerprint says about itself: the bytes are a 4-byte little-endian stage
// code and a gzip stream of the container "FPVER\0" int32, "SFLAG\0" int32, "STAGE\0" int16,
// "TH\0" int32, "NUMFP\0" four int32 landmark counts, "FTIME\0" int32, "FP\0" and the landmarks.

#include <array>
#include <cstddef>
#include <cstdint>

namespace melody_fingerprint {

// The landmark counts of shifts 0 to 3 recorded in the fingerprint's container. Throws
// std::runtime_error when the bytes are not a fingerprint (bad gzip, other tags, counts that
// disagree with the landmarks that follow).
std::array<size_t, 4> landmarkCounts(const uint8_t* data, size_t size);

}  // namespace melody_fingerprint
