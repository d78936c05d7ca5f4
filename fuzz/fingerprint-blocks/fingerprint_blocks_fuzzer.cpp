// The engine's fingerprint does not depend on how its audio is cut into blocks. One engine is fed
// the whole recording in one block; another first gets a stray prefix that reset() must drop,
// then the recording in blocks of the sizes the input gives (empty ones included), from a buffer
// that is not 2-byte aligned. Both must hold the same frames and pending samples and give the
// same fingerprint bytes (or, without one, the same landmarks) for every duration they hold.
//
// Input: byte 0 is the number of block sizes (low 5 bits) and bit 7 asks for the samples to be
// repeated up to 3 s, so that a fingerprint exists; then the block sizes, two bytes each (in
// samples, used in turn); then the stray prefix length (one byte, in samples); the rest is PCM,
// 16-bit little-endian.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FP_Buffer.h"
#include "FP_Engine.h"
#include "FP_Landmark.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kThreeSeconds = 3 * 8000;

bool SameLandmarks(const LMArray& a, const LMArray& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      const FP_Landmark &x = a[i][j], &y = b[i][j];
      // Bit for bit: the same samples must give the same floats.
      if (x.frame != y.frame || x.band != y.band ||
          std::memcmp(&x.value, &y.value, sizeof x.value) != 0)
        return false;
    }
  }
  return true;
}

bool SameBytes(FP_Buffer a, FP_Buffer b) {
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0) &&
         (a.data == nullptr) == (a.size == 0) && (b.data == nullptr) == (b.size == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t sizeCount = data[0] & 31;
  const bool repeat = (data[0] & 0x80) != 0;
  size_t at = 1;
  std::vector<uint32_t> blocks;
  for (size_t i = 0; i < sizeCount && at + 2 <= size; ++i, at += 2) {
    blocks.push_back(static_cast<uint32_t>(data[at] | (data[at + 1] << 8)));
  }
  if (blocks.empty()) blocks.push_back(4096);
  const size_t prefix = at < size ? data[at++] : 0;

  // The recording as bytes, one byte into an allocation so that the split feed reads from odd
  // addresses.
  std::vector<uint8_t> pcm(data + at, data + size);
  pcm.resize(pcm.size() & ~size_t{1});
  if (repeat && !pcm.empty()) {
    const std::vector<uint8_t> pattern(pcm);
    while (pcm.size() < 2 * kThreeSeconds) pcm.insert(pcm.end(), pattern.begin(), pattern.end());
  }
  const size_t samples = pcm.size() / 2;
  std::vector<uint8_t> shifted(pcm.size() + 1);
  if (!pcm.empty()) std::memcpy(shifted.data() + 1, pcm.data(), pcm.size());
  const auto* odd = reinterpret_cast<const int16_t*>(shifted.data() + 1);

  FP_Engine whole(nullptr);
  whole.feedPCM(reinterpret_cast<const int16_t*>(pcm.data()), static_cast<uint32_t>(pcm.size()));

  FP_Engine split(nullptr);
  split.feedPCM(odd, static_cast<uint32_t>(2 * std::min(prefix, samples)));
  split.reset();
  for (size_t fed = 0, k = 0; fed < samples; ++k) {
    const size_t n = std::min<size_t>(blocks[k % blocks.size()], samples - fed);
    split.feedPCM(odd + fed, static_cast<uint32_t>(2 * n));
    fed += n;
    // A run of empty blocks only: the rest in one.
    if (k >= blocks.size() && fed == 0) blocks.assign(1, static_cast<uint32_t>(samples));
  }

  for (int32_t shift = 0; shift < FP_Engine::kShifts; ++shift) {
    Check(whole.storedFrames(shift) == split.storedFrames(shift));
    Check(whole.pendingSamples(shift) == split.pendingSamples(shift));
  }
  for (int32_t d = 0; d < FP_Engine::kDurations; ++d) {
    const bool held =
        FP_Engine::frameCount(FP_Engine::durationSeconds(d), FP_Engine::kShifts - 1) <=
        static_cast<int32_t>(whole.storedFrames(FP_Engine::kShifts - 1));
    if (!held) break;
    const FP_Buffer a = whole.getFingerprint(d);
    const FP_Buffer b = split.getFingerprint(d);
    const bool same = SameBytes(a, b);
    // A fingerprint is its stage code (1 to 5, 32-bit little-endian) and a gzip stream.
    static constexpr uint8_t kGzip[] = {0x1F, 0x8B};
    const bool coded = a.size == 0 || (a.size > 6 && a.data[0] == d + 1 &&
                                       std::memcmp(a.data + 1, "\0\0\0", 3) == 0 &&
                                       std::memcmp(a.data + 4, kGzip, 2) == 0);
    // No fingerprint (a shift without landmarks): the landmarks that exist must still agree.
    const bool empty = a.size == 0;
    std::free(a.data);
    std::free(b.data);
    if (empty) Check(SameLandmarks(whole.findLandmarks(d), split.findLandmarks(d)));
    Check(same && coded);
  }
  return 0;
}
