#include "audio_input.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sndfile_formats.h"

namespace melody_fingerprint {
namespace {

// Input that is not a regular file is held in memory so the decoder can seek in it; past this
// size we refuse rather than grow without bound (a regular file has no such limit).
constexpr size_t kMaxBufferedBytes = size_t{1} << 30;

constexpr sf_count_t kChunkFrames = 4096;
constexpr size_t kResampledCap = 16384;

std::string displayName(const std::string& input) {
  return input == "-" ? std::string("standard input") : input;
}

[[noreturn]] void failErrno(const char* what, const std::string& name, int err) {
  throw AudioInputError(std::string(what) + " " + name + ": " + std::strerror(err));
}

// One open input descriptor. Standard input is borrowed, anything else is owned and closed.
class InputFile final {
 public:
  explicit InputFile(const std::string& input) : name_(displayName(input)) {
    if (input == "-") {
      fd_ = STDIN_FILENO;
      owned_ = false;
    } else {
      fd_ = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) failErrno("cannot open", name_, errno);
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      int err = errno;
      closeFd();
      failErrno("cannot read", name_, err);
    }
    if (S_ISDIR(st.st_mode)) {
      closeFd();
      failErrno("cannot read", name_, EISDIR);
    }
    regular_ = S_ISREG(st.st_mode);
    if (regular_) {
      // A redirected standard input may already be partway through its file: the audio starts
      // where the descriptor stands, not at the start of the file.
      start_ = std::max<sf_count_t>(0, ::lseek(fd_, 0, SEEK_CUR));
      size_ = std::max<sf_count_t>(0, static_cast<sf_count_t>(st.st_size) - start_);
    }
  }
  ~InputFile() { closeFd(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  bool regular() const { return regular_; }
  sf_count_t size() const { return size_; }

  // Positions within a regular file, relative to where the input starts; -1 on failure.
  sf_count_t seek(sf_count_t offset, int whence) {
    if (whence == SEEK_SET) offset += start_;
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
    return at < 0 ? -1 : static_cast<sf_count_t>(at) - start_;
  }
  sf_count_t tell() { return seek(0, SEEK_CUR); }

  // Reads up to `length` bytes; returns fewer only at the end of the input. Throws on error.
  size_t readFully(void* buffer, size_t length) {
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < length) {
      ssize_t n = ::read(fd_, p + done, length - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        failErrno("cannot read", name_, errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  void closeFd() {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string name_;
  int fd_ = -1;
  bool owned_ = true;
  bool regular_ = false;
  sf_count_t start_ = 0;
  sf_count_t size_ = 0;
};

// The decoder's view of the input: either the regular file itself, read in place, or its whole
// content held in memory. The read callback cannot throw through C code, so it records a read
// error and reports end of data; the caller turns the recorded error into an AudioInputError.
struct DecoderSource final : ByteSource {
  InputFile* file = nullptr;
  bool inMemory = false;
  std::string bytes;
  sf_count_t position = 0;
  int readErrno = 0;

  int64_t read(void* buffer, int64_t count) override;
  int64_t seek(int64_t offset, int whence) override;
  int64_t length() override;
  int readError() const override { return readErrno; }
};

sf_count_t sourceLength(void* user) {
  auto* s = static_cast<DecoderSource*>(user);
  return s->inMemory ? static_cast<sf_count_t>(s->bytes.size()) : s->file->size();
}

sf_count_t sourceSeek(sf_count_t offset, int whence, void* user) {
  auto* s = static_cast<DecoderSource*>(user);
  if (!s->inMemory) return s->file->seek(offset, whence);
  sf_count_t base = whence == SEEK_SET   ? 0
                    : whence == SEEK_CUR ? s->position
                                         : static_cast<sf_count_t>(s->bytes.size());
  sf_count_t target = base + offset;
  if (target < 0) return -1;
  s->position = target;
  return target;
}

sf_count_t sourceRead(void* ptr, sf_count_t count, void* user) {
  auto* s = static_cast<DecoderSource*>(user);
  if (count <= 0) return 0;
  if (s->inMemory) {
    auto size = static_cast<sf_count_t>(s->bytes.size());
    if (s->position >= size) return 0;
    sf_count_t n = std::min(count, size - s->position);
    std::memcpy(ptr, s->bytes.data() + s->position, static_cast<size_t>(n));
    s->position += n;
    return n;
  }
  auto* p = static_cast<char*>(ptr);
  sf_count_t done = 0;
  while (done < count) {
    ssize_t n = ::read(s->file->fd(), p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      s->readErrno = errno;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t DecoderSource::read(void* buffer, int64_t count) {
  return sourceRead(buffer, count, this);
}
int64_t DecoderSource::seek(int64_t offset, int whence) {
  return sourceSeek(offset, whence, this);
}
int64_t DecoderSource::length() {
  return sourceLength(this);
}

sf_count_t sourceWrite(const void*, sf_count_t, void*) {
  return 0;
}

sf_count_t sourceTell(void* user) {
  auto* s = static_cast<DecoderSource*>(user);
  return s->inMemory ? s->position : s->file->tell();
}

void readAllIntoMemory(InputFile& file, std::string& bytes) {
  constexpr size_t kStep = 1 << 16;
  for (;;) {
    size_t old = bytes.size();
    if (old >= kMaxBufferedBytes) {
      throw AudioInputError("cannot read " + file.name() +
                            ": more than 1 GiB of non-seekable input; pass it as a file");
    }
    bytes.resize(old + kStep);
    size_t n = file.readFully(bytes.data() + old, kStep);
    bytes.resize(old + n);
    if (n < kStep) return;
  }
}

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

std::string sndfileMessage(SNDFILE* f) {
  std::string m = sf_strerror(f);
  while (!m.empty() && (m.back() == '.' || m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Collects output samples for the sink: converts, keeps count and never passes more than the
// limit. Samples reach the sink in pieces of kPiece (the last one shorter): the resampler yields
// a few hundred samples per call, and a sink that hands them to another thread would otherwise
// wake it for every one of them.
class SampleOutput final {
 public:
  SampleOutput(size_t limit, const SampleSink& sink) : limit_(limit), sink_(sink) {}

  // Whether the limit is reached (the samples may still wait for flush()).
  bool full() const { return count_ >= limit_; }
  // Samples handed to the sink so far.
  size_t count() const { return count_ - pending_; }

  void put(const int16_t* x, size_t n) {
    while (n > 0 && !full()) {
      const size_t step = std::min({n, limit_ - count_, kPiece - pending_});
      std::copy_n(x, step, pcm_ + pending_);
      take(step);
      x += step;
      n -= step;
    }
  }

  void put(const float* x, size_t n) {
    while (n > 0 && !full()) {
      const size_t step = std::min({n, limit_ - count_, kPiece - pending_});
      toPcm16(x, pcm_ + pending_, step);
      take(step);
      x += step;
      n -= step;
    }
  }

  // Hands over what is still held back.
  void flush() {
    if (pending_ == 0) return;
    const size_t n = pending_;
    pending_ = 0;
    sink_(pcm_, n);
  }

 private:
  static constexpr size_t kPiece = 16384;

  void take(size_t step) {
    pending_ += step;
    count_ += step;
    if (pending_ == kPiece || full()) flush();
  }

  size_t limit_;
  const SampleSink& sink_;
  size_t count_ = 0;    // taken in, handed over or not
  size_t pending_ = 0;  // taken in, not yet handed over
  int16_t pcm_[kPiece];
};

// mono[i] = (x[2 i] + x[2 i + 1]) * 0.5f, four frames at a time where there is SSE2. Halving is
// exact, so this equals the general average of the channels, only faster.
void averagePairs(const float* x, float* mono, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 half = _mm_set1_ps(0.5f);
  for (; i + 4 <= n; i += 4) {
    const __m128 a = _mm_loadu_ps(x + 2 * i);      // l0 r0 l1 r1
    const __m128 b = _mm_loadu_ps(x + 2 * i + 4);  // l2 r2 l3 r3
    const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(mono + i, _mm_mul_ps(_mm_add_ps(left, right), half));
  }
#endif
  for (; i < n; ++i) mono[i] = (x[2 * i] + x[2 * i + 1]) * 0.5f;
}

void streamRaw(InputFile& file, SampleOutput& out) {
  constexpr size_t kStepSamples = 1 << 15;
  std::vector<unsigned char> bytes(2 * kStepSamples);
  std::vector<int16_t> samples(kStepSamples);
  while (!out.full()) {
    const size_t got = file.readFully(bytes.data(), bytes.size());
    const size_t n = got / 2;
    for (size_t i = 0; i < n; ++i) {
      samples[i] =
          static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    out.put(samples.data(), n);
    if (got < bytes.size()) break;
  }
}

// Native FLAC streams of 8, 16 or 24 bits are decoded with libFLAC itself rather than through
// libsndfile, which copies and converts every sample one at a time on its way; the floats are
// the same (each sample times 2^-(bits - 1), as libsndfile scales them), and so are the failures:
// a decoder error ends the stream with libsndfile's message for it. Anything else (Ogg FLAC, a
// leading ID3 tag, other sample sizes) goes to libsndfile.
class FlacDecoder final {
 public:
  explicit FlacDecoder(DecoderSource& source) : source_(source) {}
  ~FlacDecoder() {
    if (decoder_ != nullptr) FLAC__stream_decoder_delete(decoder_);
  }
  FlacDecoder(const FlacDecoder&) = delete;
  FlacDecoder& operator=(const FlacDecoder&) = delete;

  // Reads the stream's header. False when this path does not take the stream; the source is
  // then back at its start.
  bool open() {
    char magic[4] = {};
    const bool flac = sourceRead(magic, 4, &source_) == 4 && std::memcmp(magic, "fLaC", 4) == 0;
    if (sourceSeek(0, SEEK_SET, &source_) != 0 || !flac) return false;
    decoder_ = FLAC__stream_decoder_new();
    if (decoder_ == nullptr) throw std::bad_alloc();
    if (FLAC__stream_decoder_init_stream(decoder_, &readBytes, nullptr, nullptr, nullptr, nullptr,
                                         &write, &metadata, &error,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK ||
        !FLAC__stream_decoder_process_until_end_of_metadata(decoder_) || failed_ || bits_ == 0 ||
        (bits_ != 8 && bits_ != 16 && bits_ != 24)) {
      FLAC__stream_decoder_delete(decoder_);
      decoder_ = nullptr;
      failed_ = false;
      if (sourceSeek(0, SEEK_SET, &source_) != 0) failed_ = true;
      return false;
    }
    return true;
  }

  unsigned channels() const { return channels_; }
  unsigned rate() const { return rate_; }
  // Frames the header announces; 0 when it does not say.
  uint64_t totalFrames() const { return total_; }
  // The message of a decoder error, empty while there was none (or after open() refused).
  const std::string& failure() const { return failure_; }
  bool rewindFailed() const { return failed_ && decoder_ == nullptr; }

  // Up to `frames` frames, already downmixed to mono exactly as the caller downmixes what
  // libsndfile gives (the mean of the channels, summed in order and divided; a pair halved);
  // fewer only at the end of the stream or after an error (failure() then says which).
  size_t read(float* mono, size_t frames) {
    size_t done = 0;
    while (done < frames) {
      if (at_ == held_.size()) {
        held_.clear();
        at_ = 0;
        if (!failure_.empty() || !FLAC__stream_decoder_process_single(decoder_) ||
            !failure_.empty() ||
            FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) {
          // A stream that ends before the length its header gives was cut off.
          if (failure_.empty() && total_ != 0 && decoded_ < total_)
            failure_ = "Error : flac decoder lost sync";
          if (held_.empty()) break;
        }
        if (held_.empty()) continue;
      }
      const size_t n = std::min(held_.size() - at_, frames - done);
      std::copy_n(held_.data() + at_, n, mono + done);
      at_ += n;
      done += n;
    }
    return done;
  }

 private:
  static FLAC__StreamDecoderReadStatus readBytes(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 size_t* bytes, void* user) {
    auto* self = static_cast<FlacDecoder*>(user);
    if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    const sf_count_t n = sourceRead(buffer, static_cast<sf_count_t>(*bytes), &self->source_);
    *bytes = static_cast<size_t>(n);
    if (self->source_.readErrno != 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user) {
    auto* self = static_cast<FlacDecoder*>(user);
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    self->channels_ = m->data.stream_info.channels;
    self->rate_ = m->data.stream_info.sample_rate;
    self->bits_ = m->data.stream_info.bits_per_sample;
    self->total_ = m->data.stream_info.total_samples;
  }

  static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* user) {
    auto* self = static_cast<FlacDecoder*>(user);
    const unsigned channels = frame->header.channels;
    // A frame that disagrees with the stream's header is an error of the stream.
    if (channels != self->channels_ || frame->header.bits_per_sample != self->bits_) {
      self->failure_ = "Error : flac decoder unknown error";
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const float scale = 1.0f / static_cast<float>(1 << (self->bits_ - 1));
    const size_t n = frame->header.blocksize;
    self->decoded_ += n;
    std::vector<float>& held = self->held_;
    held.resize(n);
    const auto sample = [&](unsigned c, size_t j) {
      return static_cast<float>(buffer[c][j]) * scale;
    };
    size_t i = 0;
#if defined(__SSE2__)
    // Mono and stereo four frames at a time: int32 to float is exact (at most 24 bits), the
    // products, the sum and the halving the same ones.
    const __m128 scale4 = _mm_set1_ps(scale);
    const auto load = [&](unsigned c) {
      return _mm_mul_ps(
          _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer[c] + i))),
          scale4);
    };
    if (channels == 1) {
      for (; i + 4 <= n; i += 4) _mm_storeu_ps(held.data() + i, load(0));
    } else if (channels == 2) {
      const __m128 half = _mm_set1_ps(0.5f);
      for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(held.data() + i, _mm_mul_ps(_mm_add_ps(load(0), load(1)), half));
    }
#endif
    for (; i < n; ++i) {
      if (channels == 1) {
        held[i] = sample(0, i);
      } else if (channels == 2) {
        held[i] = (sample(0, i) + sample(1, i)) * 0.5f;
      } else {
        float sum = 0.0f;
        for (unsigned c = 0; c < channels; ++c) sum += sample(c, i);
        held[i] = sum / static_cast<float>(channels);
      }
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user) {
    auto* self = static_cast<FlacDecoder*>(user);
    if (!self->failure_.empty()) return;
    switch (status) {
      case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
        self->failure_ = "Error : flac decoder lost sync";
        break;
      case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
        self->failure_ = "Error : flac decoder bad header";
        break;
      case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
        self->failure_ = "Error : flac decoder frame crc mismatch";
        break;
      default:
        self->failure_ = "Error : flac decoder unknown error";
        break;
    }
    self->failed_ = true;
  }

  DecoderSource& source_;
  FLAC__StreamDecoder* decoder_ = nullptr;
  unsigned channels_ = 0, rate_ = 0, bits_ = 0;
  uint64_t total_ = 0;    // frames the header announces; 0 when it does not say
  uint64_t decoded_ = 0;  // frames decoded so far
  bool failed_ = false;
  std::string failure_;
  std::vector<float> held_;  // the decoded frame, downmixed
  size_t at_ = 0;            // samples of it already read
};

void streamDecoded(InputFile& file, SampleOutput& out, AudioInfo& about,
                   const DecodeOptions& options) {
  DecoderSource source;
  source.file = &file;
  if (!file.regular()) {
    readAllIntoMemory(file, source.bytes);
    source.inMemory = true;
  }
  FlacDecoder flac(source);
  const bool direct = flac.open();
  if (source.readErrno != 0) failErrno("cannot read", file.name(), source.readErrno);
  if (flac.rewindFailed()) throw AudioInputError("cannot read " + file.name() + ": cannot seek");
  std::unique_ptr<FrameDecoder> preferred;
  if (!direct && options.preferred != nullptr) {
    preferred = options.preferred(source);
    if (source.readErrno != 0) failErrno("cannot read", file.name(), source.readErrno);
    if (!preferred && sourceSeek(0, SEEK_SET, &source) != 0)
      throw AudioInputError("cannot read " + file.name() + ": cannot seek");
  }
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> sf;
  if (direct) {
    info.channels = static_cast<int>(flac.channels());
    info.samplerate = static_cast<int>(flac.rate());
    info.frames =
        flac.totalFrames() > 0 ? static_cast<sf_count_t>(flac.totalFrames()) : SF_COUNT_MAX;
  } else if (preferred) {
    info.channels = preferred->channels();
    info.samplerate = preferred->rate();
    info.frames = preferred->frames() >= 0 ? preferred->frames() : SF_COUNT_MAX;
  } else {
    SF_VIRTUAL_IO io{sourceLength, sourceSeek, sourceRead, sourceWrite, sourceTell};
    sf.reset(sf_open_virtual(&io, SFM_READ, &info, &source));
    if (source.readErrno != 0) failErrno("cannot read", file.name(), source.readErrno);
    if (!sf) {
      throw AudioInputError("cannot decode " + file.name() + ": " + sndfileMessage(nullptr) +
                            (sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT ? readableFormatsHint()
                                                                             : std::string()));
    }
  }
  about.sampleRate = info.samplerate;
  about.channels = info.channels;
  if (info.samplerate > 0 && info.frames >= 0 && info.frames != SF_COUNT_MAX)
    about.seconds = static_cast<double>(info.frames) / info.samplerate;
  if (info.channels < 1 || info.samplerate < 1) {
    throw AudioInputError("cannot decode " + file.name() + ": no audio channels or sample rate");
  }

  // What the direct FLAC path yields is mono already.
  const auto channels = direct ? size_t{1} : static_cast<size_t>(info.channels);
  const bool resample = info.samplerate != kOutputRate;
  std::unique_ptr<struct soxr, SoxrDeleter> soxr;
  if (resample) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t ioSpec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr.reset(soxr_create(info.samplerate, kOutputRate, 1, &err, &ioSpec, &quality, &runtime));
    if (err != nullptr || !soxr) {
      throw AudioInputError("cannot resample " + file.name() + ": " +
                            (err != nullptr ? err : "resampler unavailable"));
    }
  }

  std::vector<float> interleaved(static_cast<size_t>(kChunkFrames) * channels);
  std::vector<float> mono(kChunkFrames);
  // The resampler's output goes through a buffer of fixed size, and it is fed at most as many
  // input samples at a time as fill that buffer, so a file that claims a very low rate (every
  // input sample then becomes thousands of output samples) cannot make either grow.
  std::vector<float> resampled(kResampledCap);
  const size_t piece = std::clamp<size_t>(
      static_cast<size_t>(double(kResampledCap) * info.samplerate / kOutputRate / 2), 1,
      static_cast<size_t>(kChunkFrames));

  auto process = [&](const float* in, size_t n) {
    size_t consumed = 0;
    do {
      const size_t offered = std::min(piece, n - consumed);
      size_t idone = 0, odone = 0;
      soxr_error_t err = soxr_process(soxr.get(), in != nullptr ? in + consumed : nullptr, offered,
                                      &idone, resampled.data(), resampled.size(), &odone);
      if (err != nullptr) throw AudioInputError("cannot resample " + file.name() + ": " + err);
      out.put(resampled.data(), odone);
      consumed += idone;
      // At the end of input (in == nullptr) keep draining until the resampler is empty.
      if (in == nullptr ? odone == 0 : idone == 0 && odone == 0) break;
    } while (!out.full() && (in == nullptr || consumed < n));
  };

  while (!out.full()) {
    const sf_count_t frames =
        direct      ? static_cast<sf_count_t>(flac.read(interleaved.data(), kChunkFrames))
        : preferred ? static_cast<sf_count_t>(preferred->read(interleaved.data(), kChunkFrames))
                    : sf_readf_float(sf.get(), interleaved.data(), kChunkFrames);
    if (source.readErrno != 0) failErrno("cannot read", file.name(), source.readErrno);
    if (frames <= 0) {
      if (direct && !flac.failure().empty())
        throw AudioInputError("cannot decode " + file.name() + ": " + flac.failure());
      if (preferred && !preferred->failure().empty())
        throw AudioInputError("cannot decode " + file.name() + ": " + preferred->failure());
      if (sf && sf_error(sf.get()) != SF_ERR_NO_ERROR) {
        throw AudioInputError("cannot decode " + file.name() + ": " + sndfileMessage(sf.get()));
      }
      if (resample) process(nullptr, 0);
      break;
    }
    const auto n = static_cast<size_t>(frames);
    const float* x = interleaved.data();
    if (channels == 2) {
      averagePairs(x, mono.data(), n);
      x = mono.data();
    } else if (channels > 2) {
      const auto count = static_cast<float>(channels);
      for (size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum += x[i * channels + c];
        mono[i] = sum / count;
      }
      x = mono.data();
    }
    if (resample) {
      process(x, n);
    } else {
      out.put(x, n);
    }
  }
}

}  // namespace

void toPcm16(const float* x, int16_t* out, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Four at a time with the scalar function's operations: the clamps first (maxpd gives its
  // second operand for a NaN, which the mask then turns into 0), then the half added with the
  // value's sign and the sum truncated. Between the clamps the two roundings agree, and at them
  // -32768.5 and 32767.5 truncate to the clamps themselves.
  const __m128d scale = _mm_set1_pd(32768.0);
  const __m128d low = _mm_set1_pd(-32768.0);
  const __m128d high = _mm_set1_pd(32767.0);
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d sign = _mm_set1_pd(-0.0);
  const auto two = [&](__m128 pair) {
    const __m128d v = _mm_mul_pd(_mm_cvtps_pd(pair), scale);
    const __m128d number = _mm_cmpord_pd(v, v);
    const __m128d c = _mm_and_pd(_mm_min_pd(_mm_max_pd(v, low), high), number);
    return _mm_cvttpd_epi32(_mm_add_pd(c, _mm_or_pd(_mm_and_pd(c, sign), half)));
  };
  for (; i + 4 <= n; i += 4) {
    const __m128 f = _mm_loadu_ps(x + i);
    const __m128i lo = two(f);
    const __m128i hi = two(_mm_movehl_ps(f, f));
    const __m128i four = _mm_unpacklo_epi64(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(four, four));
  }
#endif
  for (; i < n; ++i) out[i] = toPcm16(x[i]);
}

int16_t toPcm16(float x) {
  const double v = static_cast<double>(x) * 32768.0;
  if (std::isnan(v)) return 0;
  if (v <= -32768.0) return std::numeric_limits<int16_t>::min();
  if (v >= 32767.0) return std::numeric_limits<int16_t>::max();
  // A float scaled by 2^15 has at most 24 significant bits, so v +- 0.5 is exact in double unless
  // |v| < 2^-30, where it still stays short of the next integer: truncating it rounds half away
  // from zero, like lround, without the library call.
  return static_cast<int16_t>(v >= 0.0 ? static_cast<int32_t>(v + 0.5)
                                       : static_cast<int32_t>(v - 0.5));
}

size_t streamAudio(const std::string& input, InputFormat format, size_t maxSamples,
                   const SampleSink& sink, AudioInfo* info, const DecodeOptions& options) {
  AudioInfo about;
  AudioInfo& known = info != nullptr ? *info : about;
  InputFile file(input);
  SampleOutput out(maxSamples, sink);
  try {
    if (format == InputFormat::Raw) {
      known.sampleRate = kOutputRate;
      known.channels = 1;
      if (file.regular()) known.seconds = static_cast<double>(file.size() / 2) / kOutputRate;
      streamRaw(file, out);
    } else {
      streamDecoded(file, out, known, options);
    }
  } catch (const AudioInputError&) {
    out.flush();  // what was decoded before the failure is still handed over
    throw;
  }
  out.flush();
  // Read to its end: the count is the whole length.
  if (known.seconds < 0 && !out.full())
    known.seconds = static_cast<double>(out.count()) / kOutputRate;
  return out.count();
}

std::vector<int16_t> readAudio(const std::string& input, InputFormat format, size_t maxSamples,
                               const DecodeOptions& options) {
  std::vector<int16_t> samples;
  streamAudio(
      input, format, maxSamples,
      [&](const int16_t* x, size_t n) { samples.insert(samples.end(), x, x + n); }, nullptr,
      options);
  return samples;
}

}  // namespace melody_fingerprint
