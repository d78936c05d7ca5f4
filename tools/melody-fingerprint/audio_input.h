#pragma once

// Audio intake of melody-fingerprint: turns one input into the PCM the fingerprint engine takes,
// signed 16-bit mono samples at 8000 Hz.
//
// Decoded input (any container and codec libsndfile reads: WAV, FLAC, Ogg/Vorbis, ...) is
// downmixed to mono by averaging its channels, resampled to 8000 Hz with libsoxr (high quality,
// linear phase, single-precision, one thread: the same input always yields the same samples), and
// converted to 16 bits by rounding to nearest, ties away from zero, and clipping to
// [-32768, 32767]. Input already at 8000 Hz bypasses the resampler, so a 16-bit 8000 Hz mono file
// yields exactly the samples it holds. Raw input is headerless signed 16-bit little-endian mono PCM
// at 8000 Hz; a trailing odd byte is ignored.
//
// The input is a file path, or "-" for standard input. Input that is not a regular file (a pipe,
// standard input) is read into memory in full before decoding, since the decoder needs to seek;
// raw input is always read as a stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace melody_fingerprint {

enum class InputFormat {
  Decoded,  // any format libsndfile recognises by its content
  Raw,      // headerless s16le mono 8000 Hz
};

// Raised for input that cannot be opened, read or decoded. what() is one line naming the input.
class AudioInputError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kOutputRate = 8000;

// Receives consecutive pieces of the output samples, in order; a piece is valid only during the
// call. An exception thrown by the sink stops decoding and leaves streamAudio with it.
using SampleSink = std::function<void(const int16_t* samples, size_t count)>;

// What streamAudio learns of the input besides its samples.
struct AudioInfo {
  int sampleRate = 0;   // the input's own rate (8000 for raw input)
  int channels = 0;     // its channels before the downmix (1 for raw input)
  double seconds = -1;  // the whole input's length; -1 when it cannot be known without reading
                        // all of it (raw input from a pipe that was not read to its end)
};

// Decodes the input and hands its first min(maxSamples, length) samples at 8000 Hz to `sink` as
// they are produced, where length is the number of samples the whole input yields; returns how
// many it handed over. Reading and decoding stop as soon as maxSamples samples exist; the samples
// are the same as when the whole input is decoded, because the resampler is never flushed before
// the true end of the input. A count below maxSamples therefore means the whole input was read
// and that is its full length.
// Throws AudioInputError on failure (the samples handed over before it remain correct);
// allocation failure raises std::bad_alloc.
// When `info` is not null it is filled in (also when decoding fails part-way, as far as known).
size_t streamAudio(const std::string& input, InputFormat format, size_t maxSamples,
                   const SampleSink& sink, AudioInfo* info = nullptr);

// streamAudio collected into one vector.
std::vector<int16_t> readAudio(const std::string& input, InputFormat format, size_t maxSamples);

// The 16-bit sample for a float sample in the usual [-1, 1) scale: x * 32768 rounded to nearest
// (ties away from zero) and clipped to [-32768, 32767]; NaN becomes 0.
int16_t toPcm16(float x);

// out[i] = toPcm16(x[i]) for i < n, several at a time.
void toPcm16(const float* x, int16_t* out, size_t n);

}  // namespace melody_fingerprint
