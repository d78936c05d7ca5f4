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
#include <memory>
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

// The bytes of one input as a decoder reads them: a regular file in place, or input that is no
// regular file held in memory. Owned by streamAudio and used on its thread only.
class ByteSource {
 public:
  // Up to `count` bytes from the current position; fewer only at the end of the input or after
  // a read error, which readError() then gives.
  virtual int64_t read(void* buffer, int64_t count) = 0;
  // Moves to `offset` from SEEK_SET, SEEK_CUR or SEEK_END; the new position, or -1.
  virtual int64_t seek(int64_t offset, int whence) = 0;
  // The input's length in bytes.
  virtual int64_t length() = 0;
  // The errno value of a failed read; 0 while there was none.
  virtual int readError() const = 0;

 protected:
  ~ByteSource() = default;
};

// A decoder that streamAudio uses instead of libsndfile for the inputs it takes.
class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  virtual int channels() const = 0;
  virtual int rate() const = 0;
  // Frames of the whole input; -1 when unknown.
  virtual int64_t frames() const = 0;
  // Up to `frames` frames as libsndfile's sf_readf_float gives them (interleaved floats in the
  // [-1, 1) scale); fewer only at the end of the input or after a decoding error, which
  // failure() then names in one line (empty while there was none).
  virtual size_t read(float* interleaved, size_t frames) = 0;
  virtual std::string failure() const = 0;
};

// Opens `source` for decoding when its content is what the decoder takes; nullptr otherwise,
// the source left anywhere (the caller rewinds it). Raises nothing but std::bad_alloc.
using DecoderOpener = std::unique_ptr<FrameDecoder> (*)(ByteSource& source);

// How decoded input is decoded, beside the defaults.
struct DecodeOptions {
  // Tried for every decoded input that is no native FLAC before libsndfile is, e.g.
  // openOggVorbis (ogg_vorbis.h); nullptr: libsndfile alone. Once it has taken an input, its
  // failure is the input's (AudioInputError); a caller that wants libsndfile's verdict then
  // decodes again without it.
  DecoderOpener preferred = nullptr;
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
                   const SampleSink& sink, AudioInfo* info = nullptr,
                   const DecodeOptions& options = {});

// streamAudio collected into one vector.
std::vector<int16_t> readAudio(const std::string& input, InputFormat format, size_t maxSamples,
                               const DecodeOptions& options = {});

// The 16-bit sample for a float sample in the usual [-1, 1) scale: x * 32768 rounded to nearest
// (ties away from zero) and clipped to [-32768, 32767]; NaN becomes 0.
int16_t toPcm16(float x);

// out[i] = toPcm16(x[i]) for i < n, several at a time.
void toPcm16(const float* x, int16_t* out, size_t n);

}  // namespace melody_fingerprint
