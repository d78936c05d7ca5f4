#pragma once

// Text forms of a fingerprint result printed by melody-fingerprint. Pure formatting: nothing here
// writes to a stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FP_Landmark.h"

namespace melody_fingerprint {

// Lowercase hex, two digits per byte, no separators.
std::string toHex(const uint8_t* data, size_t size);

// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string toBase64(const uint8_t* data, size_t size);

// One line per landmark, "SHIFT FRAME BAND VALUE\n", shift by shift in list order; VALUE is
// printed with %.9g, which round-trips a single-precision value.
std::string formatLandmarks(const LMArray& landmarks);

// One JSON object and a newline:
// {"type":T,"seconds":S,"duration":D,"landmarks":[C0,C1,C2,C3],"fingerprint":"BASE64"}
// where D is the input's length in seconds (three decimals; null when negative, not known) and
// Ci is the number of landmarks of shift i. With `file`, the object starts with "file":NAME.
std::string formatJson(int type, int seconds, double duration, const LMArray& landmarks,
                       const uint8_t* data, size_t size, const std::string* file = nullptr);
// The same from the landmark counts of shifts 0 to 3.
std::string formatJson(int type, int seconds, double duration, const std::array<size_t, 4>& counts,
                       const uint8_t* data, size_t size, const std::string* file = nullptr);

}  // namespace melody_fingerprint
