// Feeds Ogg files to the faster Vorbis decoder of the input library, directly and through the
// input path (as a regular file, and through a pipe with a lower sample limit).
//
// The decoder must never return more frames than asked and must stay at its end once there.
// Through the input path, decoding is deterministic and stops at the limit without flushing the
// resampler early, so the pipe's run must give a prefix of the file's and fail exactly where it
// fails. Input the decoder does not take goes no further: what libsndfile makes of it is the
// melody-audio-input target's business (and libsndfile's Vorbis reader leaks a little on every
// stream whose headers it rejects, which would fill a long run's memory). Sample values are not
// compared with libsndfile's: the tests do that on whole files, and on damaged streams the two
// decoders may conceal a broken packet differently.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_input.h"
#include "ogg_vorbis_module.h"

namespace {

using melody_fingerprint::ByteSource;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kLimit = 3 * melody_fingerprint::kOutputRate;
// Frames read from the decoder directly; a stream may claim any rate, so this bounds the work.
constexpr size_t kMostFrames = 1 << 18;

class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(static_cast<int64_t>(size)) {}
  int64_t read(void* buffer, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - at_));
    if (n > 0) std::memcpy(buffer, data_ + at_, static_cast<size_t>(n));
    at_ += n;
    return n;
  }
  int64_t seek(int64_t offset, int whence) override {
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? at_ : size_;
    if (base + offset < 0) return -1;
    return at_ = base + offset;
  }
  int64_t length() override { return size_; }
  int readError() const override { return 0; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t at_ = 0;
};

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    Check(n > 0);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

std::string FdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

struct Decoded {
  std::vector<int16_t> samples;
  bool failed = false;
};

Decoded Decode(const std::string& path, size_t limit) {
  melody_fingerprint::DecodeOptions fast;
  fast.preferred = &melody_fingerprint::openOggVorbisDecoder;
  Decoded d;
  try {
    const size_t n = melody_fingerprint::streamAudio(
        path, melody_fingerprint::InputFormat::Decoded, limit,
        [&](const int16_t* x, size_t count) {
          Check(count > 0);
          d.samples.insert(d.samples.end(), x, x + count);
        },
        nullptr, fast);
    Check(n == d.samples.size());
  } catch (const melody_fingerprint::AudioInputError& error) {
    Check(error.what()[0] != '\0');
    d.failed = true;
  }
  Check(d.samples.size() <= limit);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int file = ::memfd_create("ogg", MFD_CLOEXEC);
  Check(file >= 0);
  Check(::ftruncate(file, 0) == 0 && ::lseek(file, 0, SEEK_SET) == 0);
  WriteAll(file, data, size);

  MemorySource source(data, size);
  {
    const auto decoder = melody_fingerprint::openOggVorbisDecoder(source);
    if (!decoder) return 0;
    const auto channels = static_cast<size_t>(decoder->channels());
    Check(channels >= 1 && decoder->rate() >= 1 && decoder->frames() >= 0);
    std::vector<float> frames(1000 * channels);
    size_t total = 0;
    for (size_t n; total < kMostFrames && (n = decoder->read(frames.data(), 1000)) > 0;) {
      Check(n <= 1000);
      total += n;
    }
    if (total < kMostFrames) {
      const std::string failure = decoder->failure();
      Check(decoder->read(frames.data(), 1000) == 0 && decoder->failure() == failure);
    }
  }

  const Decoded whole = Decode(FdPath(file), kLimit);
  int pipeFds[2];
  Check(::pipe2(pipeFds, O_CLOEXEC) == 0);
  if (::fcntl(pipeFds[1], F_SETPIPE_SZ, static_cast<int>(std::max<size_t>(size, 4096))) <
      static_cast<int>(size)) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return 0;  // larger than a pipe can hold without a second thread
  }
  WriteAll(pipeFds[1], data, size);
  ::close(pipeFds[1]);
  const size_t limit = size % (kLimit + 1);
  const Decoded part = Decode(FdPath(pipeFds[0]), limit);
  ::close(pipeFds[0]);

  const size_t common = std::min(whole.samples.size(), part.samples.size());
  Check(std::equal(part.samples.begin(), part.samples.begin() + common, whole.samples.begin()));
  if (part.failed) Check(whole.failed && whole.samples.size() == part.samples.size());
  if (whole.failed && whole.samples.size() < limit) {
    Check(part.failed && part.samples.size() == whole.samples.size());
  }
  if (!whole.failed && !part.failed) {
    Check(part.samples.size() == std::min(limit, whole.samples.size()));
  }
  return 0;
}
