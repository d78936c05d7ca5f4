/*
 * Turns a fingerprint and its landmarks into printable text, built in memory and returned as a
 * string. The JSON form that takes landmark lists only counts each shift's entries and hands over
 * to the form that takes counts, which writes the object and encodes the fingerprint through
 * toBase64. No state is kept between calls.
 */
#include "output.h"

#include <cstdio>

#include "tool_output.h"

namespace melody_fingerprint {

std::string toHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string toBase64(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const size_t n = size - i < 3 ? size - i : 3;
    // Bytes missing from the last group stay zero in v, and '=' replaces the digits that would
    // hold none of the input: the single byte 0xff gives v = 0xff0000, digits 63 and 48, so
    // "/w==".
    uint32_t v = uint32_t{data[i]} << 16;
    if (n > 1) v |= uint32_t{data[i + 1]} << 8;
    if (n > 2) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string formatLandmarks(const LMArray& landmarks) {
  std::string out;
  // snprintf's return value is used below as the length to append, so the longest line must fit
  // here; with a 64-bit shift it is about 62 characters.
  char line[96];
  for (size_t shift = 0; shift < landmarks.size(); ++shift) {
    for (const FP_Landmark& lm : landmarks[shift]) {
      int n =
          std::snprintf(line, sizeof line, "%zu %d %d %.9g\n", shift, static_cast<int>(lm.frame),
                        static_cast<int>(lm.band), static_cast<double>(lm.value));
      out.append(line, static_cast<size_t>(n));
    }
  }
  return out;
}

std::string formatJson(int type, int seconds, double duration, const LMArray& landmarks,
                       const uint8_t* data, size_t size, const std::string* file) {
  // Shifts the list lacks count as 0, and shifts past the fourth are left out.
  std::array<size_t, 4> counts{};
  for (size_t shift = 0; shift < landmarks.size() && shift < counts.size(); ++shift) {
    counts[shift] = landmarks[shift].size();
  }
  return formatJson(type, seconds, duration, counts, data, size, file);
}

std::string formatJson(int type, int seconds, double duration, const std::array<size_t, 4>& counts,
                       const uint8_t* data, size_t size, const std::string* file) {
  std::string out = "{";
  if (file != nullptr) out += "\"file\":" + orvelle_tool::jsonString(*file) + ",";
  // A NaN duration fails the test below too, so it also prints as null.
  char length[32] = "null";
  if (duration >= 0) std::snprintf(length, sizeof length, "%.3f", duration);
  out += "\"type\":" + std::to_string(type) + ",\"seconds\":" + std::to_string(seconds) +
         ",\"duration\":" + length + ",\"landmarks\":[";
  for (size_t shift = 0; shift < counts.size(); ++shift) {
    if (shift > 0) out += ',';
    out += std::to_string(counts[shift]);
  }
  out += "],\"fingerprint\":\"" + toBase64(data, size) + "\"}\n";
  return out;
}

}  // namespace melody_fingerprint
