#pragma once

// Deterministic test signals and small helpers shared by the engine tests.

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace fp_test {

constexpr int kRate = 8000;

// A sine at `hz` with peak amplitude `amplitude` (PCM units), rounded to 16 bits.
inline std::vector<int16_t> tone(double hz, double amplitude, size_t samples) {
  std::vector<int16_t> pcm(samples);
  for (size_t t = 0; t < samples; ++t) {
    pcm[t] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2.0 * std::numbers::pi * hz * t / kRate)));
  }
  return pcm;
}

// Three steady tones (440, 1234.5 and 2999 Hz), each rounded to 16 bits, then summed.
inline std::vector<int16_t> toneMix(size_t samples) {
  const auto a = tone(440, 7000, samples), b = tone(1234.5, 5000, samples),
             c = tone(2999, 3000, samples);
  std::vector<int16_t> pcm(samples);
  for (size_t t = 0; t < samples; ++t) pcm[t] = static_cast<int16_t>(a[t] + b[t] + c[t]);
  return pcm;
}

// Music-like audio: a note of three harmonics that changes every 250 ms, plus a little noise
// from a fixed linear congruential generator.
inline std::vector<int16_t> melody(size_t samples) {
  static const double kNotes[] = {261.63, 329.63, 392.00, 523.25, 440.00, 349.23, 293.66, 493.88};
  std::vector<int16_t> pcm(samples);
  uint32_t seed = 12345;
  double phase = 0.0;
  for (size_t t = 0; t < samples; ++t) {
    const double hz = kNotes[(t / 2000) % std::size(kNotes)];
    phase += 2.0 * std::numbers::pi * hz / kRate;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 16) / 65536.0 - 0.5) * 600.0;
    const double v = 6000.0 * std::sin(phase) + 3000.0 * std::sin(2 * phase) +
                     1500.0 * std::sin(3 * phase) + noise;
    pcm[t] = static_cast<int16_t>(std::lround(v));
  }
  return pcm;
}

// Inflates one gzip member; throws on any zlib error or trailing garbage.
inline std::vector<uint8_t> gunzip(const uint8_t* data, size_t size) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::vector<uint8_t> out;
  uint8_t chunk[4096];
  int rc;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("inflate failed");
    }
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
  } while (rc != Z_STREAM_END);
  const bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) throw std::runtime_error("bytes after the gzip member");
  return out;
}

inline std::string hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

}  // namespace fp_test
