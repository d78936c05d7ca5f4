#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "FP_Buffer.h"
#include "FP_Landmark.h"
#include "FP_Params.h"
#include "FP_Spectrogram.h"
#include "Mutex_Base.h"
#include "Mutex_Std.h"

// The fingerprint engine. It takes 16-bit PCM at 8000 Hz as it arrives, analyses it in four
// shifts (shift i drops the first 128 * i samples of the recording), keeps the magnitude spectra
// of every 1024-sample frame (hop 512) of each shift, and on request turns the frames of the
// first 3, 6, 9, 12 or 15 seconds into the fingerprint bytes.
//
// Calling order: construct; per recording, feedPCM() any number of times, getFingerprint(),
// reset(). The frame grid depends only on the samples fed since the last reset, never on how
// they were split into blocks.
//
// Threads: feedPCM() and getFingerprint()/findLandmarks() may run on different threads; the
// mutex guards the stored frames, held by a feed only while appending and by a request only
// while copying. At most one feedPCM() runs at a time, and reset() and the destructor must not
// overlap any other call on the same engine.
class FP_Engine final {
 public:
  static constexpr int32_t kShifts = 4;
  static constexpr int32_t kDurations = 5;

  // `mutex` is not owned and must outlive the engine; with nullptr the engine uses a lock of its
  // own.
  explicit FP_Engine(Mutex_Base* mutex);
  ~FP_Engine();
  FP_Engine(const FP_Engine&) = delete;
  FP_Engine& operator=(const FP_Engine&) = delete;

  // Appends byteCount bytes of signed 16-bit little-endian mono PCM (a trailing odd byte is
  // ignored). `samples` need not be aligned. A null pointer feeds nothing.
  void feedPCM(const int16_t* samples, uint32_t byteCount);

  // The landmark lists (shift 0 first) of the first durationSeconds(durationIndex) seconds fed
  // since the last reset: four lists, some possibly empty. An empty LMArray (no list at all)
  // when durationIndex is outside 0..4 or some shift does not hold the frames of that duration
  // yet. Changes nothing in the engine.
  LMArray findLandmarks(int32_t durationIndex);

  // The fingerprint bytes of the first durationSeconds(durationIndex) seconds: a 4-byte stage
  // code (1 to 5) followed by a gzip stream, malloc'd and owned by the caller. The empty buffer
  // when findLandmarks() gives no lists or any shift has no landmark (silence, too little audio,
  // index outside 0..4). Changes nothing in the engine.
  FP_Buffer getFingerprint(int32_t durationIndex);

  // Starts a new recording: drops the stored frames and the pending samples.
  void reset();

  // 3, 6, 9, 12, 15 for indices 0 to 4; -1 otherwise.
  static int32_t durationSeconds(int32_t durationIndex);

  // Frames of shift `shift` that end within the first `seconds` seconds: (8000 * seconds -
  // 128 * shift - 512) / 512. Negative or zero results mean none.
  static int32_t frameCount(int32_t seconds, int32_t shift);

  // Samples of `shift` not yet consumed by a frame (feeding side only: not under the lock);
  // 0 for a shift outside 0..3.
  size_t pendingSamples(int32_t shift) const;

  // Frames stored so far for `shift` (taken under the lock); 0 for a shift outside 0..3.
  size_t storedFrames(int32_t shift);

 private:
  std::shared_ptr<const FP_Params> params_;
  std::unique_ptr<Mutex_Std> ownMutex_;
  Mutex_Base* mutex_;
  std::unique_ptr<FP_Spectrogram> spectrogram_;
  // Samples each shift still has to drop before its frame grid starts: 128 * i after a reset,
  // used up by the first blocks however short they are.
  std::array<uint32_t, kShifts> skip_{};
  std::array<std::vector<float>, kShifts> tails_;
  // Only the bins that landmark search reads are kept: bins firstBand_ .. firstBand_ + bands_ - 1
  // of each frame, so a stored frame holds bands_ floats.
  int32_t firstBand_;
  int32_t bands_;
  std::array<std::vector<FP_Spectrogram::Frame>, kShifts> frames_;
  // Work storage of feedPCM(): the block as floats, each shift's new frames, and where the
  // frames of all shifts start and go.
  std::vector<float> block_;
  std::array<std::vector<FP_Spectrogram::Frame>, kShifts> made_;
  std::vector<const float*> starts_;
  std::vector<float*> outputs_;
};
