// Feeds audio files to melody-fingerprint's input path (decoding through the virtual IO,
// downmix, resampling, conversion) and feeds what comes out to the engine as the tool does.
//
// Each input is decoded twice: as a regular file (decoded in place, with seeks), and through a
// pipe (read into memory first), with a lower sample limit; the two must agree
// (audio_input_runs.h).

#include <cstddef>
#include <cstdint>

#include "FP_Engine.h"
#include "audio_input_runs.h"

namespace {

using fuzz_audio::Check;

constexpr size_t kBlock = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first run also feeds the engine in the tool's blocks (its fingerprint bytes are the
  // blocks fuzzer's business).
  FP_Engine engine(nullptr);
  size_t fed = 0;
  auto feed = [&](const fuzz_audio::Decoded& d, bool last) {
    while (d.samples.size() - fed >= kBlock || (last && d.samples.size() > fed)) {
      const size_t n = std::min(kBlock, d.samples.size() - fed);
      engine.feedPCM(d.samples.data() + fed, static_cast<uint32_t>(2 * n));
      fed += n;
    }
  };
  const melody_fingerprint::DecodeOptions plain;
  const fuzz_audio::Decoded whole =
      fuzz_audio::Decode(fuzz_audio::AsFile(data, size), fuzz_audio::kLimit, plain,
                         [&](const fuzz_audio::Decoded& d) { feed(d, false); });
  feed(whole, true);
  // Every sample reached the engine: shift i frames what follows its first 128 * i samples,
  // 1024 samples a frame, hop 512.
  for (int32_t shift = 0; shift < FP_Engine::kShifts; ++shift) {
    const size_t skip = 128 * static_cast<size_t>(shift);
    const size_t n = whole.samples.size() > skip ? whole.samples.size() - skip : 0;
    const size_t frames = n >= 1024 ? (n - 1024) / 512 + 1 : 0;
    Check(engine.storedFrames(shift) == frames);
    Check(engine.pendingSamples(shift) == n - 512 * frames);
  }
  fuzz_audio::CheckPipeRunAgrees(data, size, whole, plain);
  return 0;
}
