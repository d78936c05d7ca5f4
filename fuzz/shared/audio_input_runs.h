#pragma once

// What the audio-input fuzzers share: the input as an in-memory regular file and through a pipe,
// decoded by melody-fingerprint's input path, and the check that the two runs agree. Decoding is
// deterministic and stops at its limit without flushing the resampler early, so the pipe's run
// (with a lower limit) must give a prefix of the file's and fail exactly where it fails.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "audio_input.h"

namespace fuzz_audio {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// Type 1 of the tool: 3 s at 8000 Hz.
inline constexpr size_t kLimit = 3 * melody_fingerprint::kOutputRate;

inline void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    Check(n > 0);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

inline std::string FdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The bytes in one in-memory file for every run: a regular file as far as the decoder can tell.
inline std::string AsFile(const uint8_t* data, size_t size) {
  static const int file = ::memfd_create("audio", MFD_CLOEXEC);
  Check(file >= 0);
  Check(::ftruncate(file, 0) == 0 && ::lseek(file, 0, SEEK_SET) == 0);
  WriteAll(file, data, size);
  return FdPath(file);
}

struct Decoded {
  std::vector<int16_t> samples;
  size_t returned = 0;
  bool failed = false;
};

// Decodes `path` up to `limit` samples; `onPiece` (if any) sees the samples after each piece.
inline Decoded Decode(const std::string& path, size_t limit,
                      const melody_fingerprint::DecodeOptions& options,
                      const std::function<void(const Decoded&)>& onPiece = {}) {
  Decoded d;
  try {
    d.returned = melody_fingerprint::streamAudio(
        path, melody_fingerprint::InputFormat::Decoded, limit,
        [&](const int16_t* x, size_t n) {
          Check(n > 0);
          d.samples.insert(d.samples.end(), x, x + n);
          if (onPiece) onPiece(d);
        },
        nullptr, options);
    Check(d.returned == d.samples.size());
  } catch (const melody_fingerprint::AudioInputError& error) {
    Check(error.what()[0] != '\0');
    d.failed = true;
  }
  Check(d.samples.size() <= limit);
  return d;
}

// Decodes the bytes again through a pipe, with a limit below `whole`'s (kLimit), and checks that
// the two runs agree.
inline void CheckPipeRunAgrees(const uint8_t* data, size_t size, const Decoded& whole,
                               const melody_fingerprint::DecodeOptions& options) {
  int pipeFds[2];
  Check(::pipe2(pipeFds, O_CLOEXEC) == 0);
  if (::fcntl(pipeFds[1], F_SETPIPE_SZ, static_cast<int>(std::max<size_t>(size, 4096))) <
      static_cast<int>(size)) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return;  // larger than a pipe can hold without a second thread
  }
  WriteAll(pipeFds[1], data, size);
  ::close(pipeFds[1]);
  const size_t limit = size % (kLimit + 1);
  const Decoded part = Decode(FdPath(pipeFds[0]), limit, options);
  ::close(pipeFds[0]);

  const size_t common = std::min(whole.samples.size(), part.samples.size());
  Check(std::equal(part.samples.begin(), part.samples.begin() + common, whole.samples.begin()));
  if (part.failed) Check(whole.failed && whole.samples.size() == part.samples.size());
  if (whole.failed && whole.samples.size() < limit) {
    Check(part.failed && part.samples.size() == whole.samples.size());
  }
  if (!whole.failed && !part.failed) Check(part.samples.size() == std::min(limit, whole.returned));
}

}  // namespace fuzz_audio
