#include "FP_Engine.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "FP_Packer.h"
#include "LandMarkFinder.h"
#include "Zlib_Compressor_Orig.h"

namespace {

constexpr int32_t kDurationSeconds[FP_Engine::kDurations] = {3, 6, 9, 12, 15};
constexpr uint32_t kShiftStep = 128;                // a quarter of the hop
constexpr float kSampleScale = 0.000030517578125f;  // 1 / 32768, exact

}  // namespace

FP_Engine::FP_Engine(Mutex_Base* mutex)
    : params_(FP_Params::acquire()),
      ownMutex_(mutex == nullptr ? std::make_unique<Mutex_Std>() : nullptr),
      mutex_(mutex != nullptr ? mutex : ownMutex_.get()),
      spectrogram_(std::make_unique<FP_Spectrogram>(params_->fftSize, params_->overlap)) {
  for (int32_t i = 0; i < kShifts; ++i) skip_[i] = kShiftStep * static_cast<uint32_t>(i);
}

FP_Engine::~FP_Engine() = default;

int32_t FP_Engine::durationSeconds(int32_t durationIndex) {
  if (durationIndex < 0 || durationIndex >= kDurations) return -1;
  return kDurationSeconds[durationIndex];
}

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
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(samples);
  for (uint32_t t = 0; t < n; ++t) {
    int16_t s;
    std::memcpy(&s, bytes + 2 * static_cast<size_t>(t), sizeof s);
    block_[t] = static_cast<float>(s) * kSampleScale;
  }

  const uint32_t hop = static_cast<uint32_t>(spectrogram_->hop());
  std::array<std::vector<FP_Spectrogram::Frame>, kShifts> made;
  for (int32_t i = 0; i < kShifts; ++i) {
    const uint32_t start = skip_[i] < n ? skip_[i] : n;
    skip_[i] -= start;
    std::vector<float>& tail = tails_[i];
    tail.insert(tail.end(), block_.begin() + start, block_.end());
    made[i] = spectrogram_->computeFrames(tail.data(), static_cast<uint32_t>(tail.size()));
    const size_t consumed = made[i].size() * static_cast<size_t>(hop);
    tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(consumed));
  }

  std::lock_guard<Mutex_Base> hold(*mutex_);
  for (int32_t i = 0; i < kShifts; ++i) {
    auto& stored = frames_[i];
    stored.reserve(stored.size() + made[i].size());
    for (auto& frame : made[i]) stored.push_back(std::move(frame));
  }
}

LMArray FP_Engine::findLandmarks(int32_t durationIndex) {
  const int32_t seconds = durationSeconds(durationIndex);
  if (seconds < 0) return {};
  const size_t bins = static_cast<size_t>(spectrogram_->resSize());

  std::array<FP_Matrix, kShifts> spectra;
  {
    std::lock_guard<Mutex_Base> hold(*mutex_);
    for (int32_t i = 0; i < kShifts; ++i) {
      const int32_t count = frameCount(seconds, i);
      if (count <= 0 || frames_[i].size() < static_cast<size_t>(count)) return {};
    }
    for (int32_t i = 0; i < kShifts; ++i) {
      const size_t count = static_cast<size_t>(frameCount(seconds, i));
      spectra[i].resize(boost::extents[count][bins]);
      float* out = spectra[i].data();
      for (size_t f = 0; f < count; ++f)
        std::memcpy(out + f * bins, frames_[i][f].get(), sizeof(float) * bins);
    }
  }

  LMArray landmarks;
  landmarks.reserve(kShifts);
  LandMarkFinder finder;
  for (int32_t i = 0; i < kShifts; ++i) landmarks.push_back(finder.find(spectra[i]));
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
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, packer.output(), size);
  return FP_Buffer{data, static_cast<uint32_t>(size)};
}

void FP_Engine::reset() {
  for (int32_t i = 0; i < kShifts; ++i) {
    skip_[i] = kShiftStep * static_cast<uint32_t>(i);
    tails_[i].clear();
  }
  std::lock_guard<Mutex_Base> hold(*mutex_);
  for (auto& list : frames_) list.clear();
}
