#pragma once

// Test audio for the melody-fingerprint tests: one synthetic tune that can be rendered at any
// rate, and writers for sound files, raw PCM and scratch directories.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace melody_fingerprint::testing {

// A melody of short notes with two overtones and a decaying envelope, peak amplitude below 0.5,
// rendered at `rate` for `seconds`; every component lies below 2 kHz, so the same tune sampled
// at 8000 Hz and at 44100 Hz describes the same sound.
std::vector<double> tune(int rate, double seconds);

// Rounds [-1, 1) samples to 16 bits.
std::vector<int16_t> toPcm16(const std::vector<double>& x);

// Interleaves two 16-bit channels of equal length.
std::vector<int16_t> interleave(const std::vector<int16_t>& left,
                                const std::vector<int16_t>& right);

// Writes interleaved 16-bit samples as a libsndfile file of `format` (SF_FORMAT_* major|subtype).
void writeSound(const std::filesystem::path& path, int format, int rate, int channels,
                const std::vector<int16_t>& samples);

// Writes mono float samples as a 32-bit float WAV, unclipped.
void writeFloatWav(const std::filesystem::path& path, int rate, const std::vector<float>& samples);

// Writes headerless little-endian 16-bit samples.
void writeRaw(const std::filesystem::path& path, const std::vector<int16_t>& samples);

void writeBytes(const std::filesystem::path& path, const std::string& bytes);
std::string readBytes(const std::filesystem::path& path);

}  // namespace melody_fingerprint::testing
