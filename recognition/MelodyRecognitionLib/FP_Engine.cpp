/*
 * Turns PCM blocks into stored magnitude frames and, on request, those frames into landmarks and a
 * packed fingerprint. feedPCM() appends each block to four per-shift tails, transforms the frames
 * this completes in one group, and moves them into frames_ under the lock. findLandmarks() copies
 * one shift at a time out under the same lock and searches it unlocked, so a search delays a feed
 * only for a copy. getFingerprint() packs that result, and reset() restores the skips so that the
 * next recording starts on the same frame grid.
 */
#include "FP_Engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "FP_Kernels.h"
#include "FP_Packer.h"
#include "LandMarkFinder.h"
#include "Zlib_Compressor_Orig.h"

namespace {

constexpr int32_t kDurationSeconds[FP_Engine::kDurations] = {3, 6, 9, 12, 15};
constexpr uint32_t kShiftStep = 128;  // a quarter of the hop

}  // namespace

// Members are initialised in the order the header declares them, and this list relies on it:
// ownMutex_ must exist before mutex_ takes its address, and spectrogram_ before bands_ asks for
// its bin count.
FP_Engine::FP_Engine(Mutex_Base* mutex)
    : params_(FP_Params::acquire()),
      ownMutex_(mutex == nullptr ? std::make_unique<Mutex_Std>() : nullptr),
      mutex_(mutex != nullptr ? mutex : ownMutex_.get()),
      spectrogram_(std::make_unique<FP_Spectrogram>(params_->fftSize, params_->overlap)),
      firstBand_(params_->lowCutBands),
      bands_(spectrogram_->resSize() - (params_->lowCutBands + params_->highCutBands)) {
  if (params_->lowCutBands < 0 || params_->highCutBands < 0 || bands_ < 2)
    throw std::logic_error("FP_Engine: the band limits leave fewer than two bands");
  for (int32_t i = 0; i < kShifts; ++i) skip_[i] = kShiftStep * static_cast<uint32_t>(i);
}

FP_Engine::~FP_Engine() = default;

int32_t FP_Engine::durationSeconds(int32_t durationIndex) {
  if (durationIndex < 0 || durationIndex >= kDurations) return -1;
  return kDurationSeconds[durationIndex];
}

// Static, so it reads the default parameters rather than params_. The division drops the
// remainder: 3 seconds at shift 0 give (24000 - 512) / 512 = 45 frames, and the unfinished last
// one is not counted.
int32_t FP_Engine::frameCount(int32_t seconds, int32_t shift) {
  const FP_Params defaults;
  const int32_t hop = defaults.fftSize - defaults.overlap;
  return (defaults.sampleRate * seconds - static_cast<int32_t>(kShiftStep) * shift -
          defaults.overlap) /
         hop;
}

size_t FP_Engine::pendingSamples(int32_t shift) const {
  if (shift < 0 || shift >= kShifts) return 0;
  return tails_[shift].size();
}

size_t FP_Engine::storedFrames(int32_t shift) {
  if (shift < 0 || shift >= kShifts) return 0;
  std::lock_guard<Mutex_Base> hold(*mutex_);
  return frames_[shift].size();
}

void FP_Engine::feedPCM(const int16_t* samples, uint32_t byteCount) {
  const uint32_t n = byteCount / 2;
  if (samples == nullptr || n == 0) return;

  block_.resize(n);
  FP_Kernels::best().pcmToFloat(reinterpret_cast<const unsigned char*>(samples), block_.data(), n);

  // The frames this block completes, of all four shifts, are transformed together, so the
  // lane transform takes them several at a time whatever the shift.
  const size_t hop = static_cast<size_t>(spectrogram_->hop());
  starts_.clear();
  outputs_.clear();
  std::array<uint32_t, kShifts> made{};
  for (int32_t i = 0; i < kShifts; ++i) {
    // A block shorter than the remaining skip is dropped whole. After a reset, shift 1 loses all
    // of a 100-sample block, still has 28 to skip, and takes the next block from sample 28.
    const uint32_t start = skip_[i] < n ? skip_[i] : n;
    skip_[i] -= start;
    std::vector<float>& tail = tails_[i];
    tail.insert(tail.end(), block_.begin() + start, block_.end());
    made[i] = spectrogram_->frameCount(static_cast<uint32_t>(tail.size()));
    made_[i].clear();
    for (uint32_t j = 0; j < made[i]; ++j) {
      made_[i].push_back(std::make_unique_for_overwrite<float[]>(static_cast<size_t>(bands_)));
      // These pointers into the tail stay valid because a filled tail is not changed again until
      // the group transform has run; the erase comes afterwards.
      starts_.push_back(tail.data() + j * hop);
      outputs_.push_back(made_[i].back().get());
    }
  }
  spectrogram_->computeBinsGroup(starts_.data(), starts_.size(), outputs_.data(), firstBand_,
                                 bands_);
  for (int32_t i = 0; i < kShifts; ++i) {
    std::vector<float>& tail = tails_[i];
    // Only whole hops are removed, so the overlap that the next frame begins with stays in the
    // tail.
    tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(made[i] * hop));
  }

  std::lock_guard<Mutex_Base> hold(*mutex_);
  for (int32_t i = 0; i < kShifts; ++i) {
    auto& stored = frames_[i];
    for (auto& frame : made_[i]) stored.push_back(std::move(frame));
  }
}

LMArray FP_Engine::findLandmarks(int32_t durationIndex) {
  const int32_t seconds = durationSeconds(durationIndex);
  if (seconds < 0) return {};
  const size_t bands = static_cast<size_t>(bands_);
  std::array<size_t, kShifts> counts{};
  for (int32_t i = 0; i < kShifts; ++i) {
    const int32_t count = frameCount(seconds, i);
    if (count <= 0) return {};
    counts[i] = static_cast<size_t>(count);
  }
  {
    std::lock_guard<Mutex_Base> hold(*mutex_);
    for (int32_t i = 0; i < kShifts; ++i)
      if (frames_[i].size() < counts[i]) return {};
  }

  // One shift at a time: its frames copied into one matrix, which the finder then works on.
  const size_t most = *std::max_element(counts.begin(), counts.end());
  // Later shifts can have one frame fewer, so the matrix fits the largest count: 9 seconds need
  // 139, 139, 139 and 138 frames.
  const auto rows = std::make_unique_for_overwrite<float[]>(most * bands);
  LMArray landmarks;
  landmarks.reserve(kShifts);
  LandMarkFinder finder;
  for (int32_t i = 0; i < kShifts; ++i) {
    {
      std::lock_guard<Mutex_Base> hold(*mutex_);
      if (frames_[i].size() < counts[i]) return {};
      float* out = rows.get();
      for (size_t f = 0; f < counts[i]; ++f, out += bands)
        std::memcpy(out, frames_[i][f].get(), sizeof(float) * bands);
    }
    landmarks.push_back(finder.findCropped(rows.get(), static_cast<int32_t>(counts[i]),
                                           static_cast<int32_t>(bands)));
  }
  return landmarks;
}

FP_Buffer FP_Engine::getFingerprint(int32_t durationIndex) {
  const LMArray landmarks = findLandmarks(durationIndex);
  if (landmarks.empty()) return FP_Buffer{nullptr, 0};

  Zlib_Compressor_Orig compressor;
  FP_Packer packer(&compressor);
  if (!packer.build(landmarks, durationSeconds(durationIndex))) return FP_Buffer{nullptr, 0};

  const size_t size = static_cast<size_t>(packer.outputSize());
  uint8_t* data = static_cast<uint8_t*>(std::malloc(size));
  // An empty buffer already means that there is no fingerprint, so running out of memory is
  // reported by an exception.
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, packer.output(), size);
  return FP_Buffer{data, static_cast<uint32_t>(size)};
}

void FP_Engine::reset() {
  // skip_ and tails_ belong to the feeding side and change here without the lock, which is why no
  // feed may overlap a reset.
  for (int32_t i = 0; i < kShifts; ++i) {
    skip_[i] = kShiftStep * static_cast<uint32_t>(i);
    tails_[i].clear();
  }
  std::lock_guard<Mutex_Base> hold(*mutex_);
  for (auto& list : frames_) list.clear();
}
