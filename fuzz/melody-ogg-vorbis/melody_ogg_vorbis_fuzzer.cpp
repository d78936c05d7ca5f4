// Feeds Ogg files to the faster Vorbis decoder of the input library, directly and through the
// input path (as a regular file, and through a pipe with a lower sample limit).
//
// The decoder must never return more frames than asked and must stay at its end once there;
// the two runs of the input path must agree (audio_input_runs.h). Input the decoder does not
// take goes no further: what libsndfile makes of it is the melody-audio-input target's business
// (and libsndfile's Vorbis reader leaks a little on every stream whose headers it rejects, which
// would fill a long run's memory). Sample values are not compared with libsndfile's: the tests
// do that on whole files, and on damaged streams the two decoders may conceal a broken packet
// differently.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio_input_runs.h"
#include "ogg_vorbis_module.h"

namespace {

using fuzz_audio::Check;
using melody_fingerprint::ByteSource;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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

  melody_fingerprint::DecodeOptions fast;
  fast.preferred = &melody_fingerprint::openOggVorbisDecoder;
  const fuzz_audio::Decoded whole =
      fuzz_audio::Decode(fuzz_audio::AsFile(data, size), fuzz_audio::kLimit, fast);
  fuzz_audio::CheckPipeRunAgrees(data, size, whole, fast);
  return 0;
}
