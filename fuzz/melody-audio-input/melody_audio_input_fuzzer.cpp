// Feeds audio files to melody-fingerprint's input path (decoding through the virtual IO,
// downmix, resampling, conversion) and feeds what comes out to the engine as the tool does.
//
// Each input is decoded twice: as a regular file (decoded in place, with seeks), and through a
// pipe (read into memory first), with a lower sample limit. Decoding is deterministic and stops
// at the limit without flushing the resampler early, so the second run must give a prefix of
// the first and fail exactly where the first fails.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FP_Engine.h"
#include "audio_input.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Type 1 of the tool: 3 s at 8000 Hz.
constexpr size_t kLimit = 3 * melody_fingerprint::kOutputRate;
constexpr size_t kBlock = 4096;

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
  size_t returned = 0;
  bool failed = false;
};

// Decodes `path` with the limit; every piece the sink gets also goes to `engine` (if any) in the
// tool's blocks.
Decoded Decode(const std::string& path, size_t limit, FP_Engine* engine) {
  Decoded d;
  size_t fed = 0;
  auto feed = [&](bool last) {
    while (engine != nullptr &&
           (d.samples.size() - fed >= kBlock || (last && d.samples.size() > fed))) {
      const size_t n = std::min(kBlock, d.samples.size() - fed);
      engine->feedPCM(d.samples.data() + fed, static_cast<uint32_t>(2 * n));
      fed += n;
    }
  };
  try {
    d.returned = melody_fingerprint::streamAudio(path, melody_fingerprint::InputFormat::Decoded,
                                                 limit, [&](const int16_t* x, size_t n) {
                                                   Check(n > 0);
                                                   d.samples.insert(d.samples.end(), x, x + n);
                                                   feed(false);
                                                 });
    Check(d.returned == d.samples.size());
  } catch (const melody_fingerprint::AudioInputError& error) {
    Check(error.what()[0] != '\0');
    d.failed = true;
  }
  Check(d.samples.size() <= limit);
  feed(true);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One in-memory file for every run: a regular file as far as the decoder can tell.
  static const int file = ::memfd_create("audio", MFD_CLOEXEC);
  Check(file >= 0);
  Check(::ftruncate(file, 0) == 0 && ::lseek(file, 0, SEEK_SET) == 0);
  WriteAll(file, data, size);

  // The first run also feeds the engine in the tool's blocks (its fingerprint bytes are the
  // blocks fuzzer's business).
  FP_Engine engine(nullptr);
  const Decoded whole = Decode(FdPath(file), kLimit, &engine);
  // Every sample reached the engine: shift i frames what follows its first 128 * i samples,
  // 1024 samples a frame, hop 512.
  for (int32_t shift = 0; shift < FP_Engine::kShifts; ++shift) {
    const size_t skip = 128 * static_cast<size_t>(shift);
    const size_t n = whole.samples.size() > skip ? whole.samples.size() - skip : 0;
    const size_t frames = n >= 1024 ? (n - 1024) / 512 + 1 : 0;
    Check(engine.storedFrames(shift) == frames);
    Check(engine.pendingSamples(shift) == n - 512 * frames);
  }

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
  const Decoded part = Decode(FdPath(pipeFds[0]), limit, nullptr);
  ::close(pipeFds[0]);

  const size_t common = std::min(whole.samples.size(), part.samples.size());
  Check(std::equal(part.samples.begin(), part.samples.begin() + common, whole.samples.begin()));
  if (part.failed) Check(whole.failed && whole.samples.size() == part.samples.size());
  if (whole.failed && whole.samples.size() < limit) {
    Check(part.failed && part.samples.size() == whole.samples.size());
  }
  if (!whole.failed && !part.failed) Check(part.samples.size() == std::min(limit, whole.returned));
  return 0;
}
