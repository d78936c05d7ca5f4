/*
 * Cuts a recording into overlapping windows, runs the engine on each and merges the landmarks into
 * one sorted list without repeats. coverWith plans the windows and gives each a range of frames to
 * keep; recordingPeaks feeds them one by one, has appendPeaks move the landmarks onto the
 * recording's time line, and filters by that range. The engine is refilled for every window, so
 * its landmarks must be taken before the next one starts.
 */
#include "Peaks.h"

#include <algorithm>
#include <limits>

namespace melody_match {
namespace {

constexpr int32_t kFrameSamples = kTickSamples * kTicksPerFrame;

// One window: its first frame on the recording's shift-0 grid and the frames it keeps.
struct Window {
  int32_t start;
  int32_t keepFrom;
  int32_t keepTo;  // exclusive
};

// Windows of `frames` frames (shift 0) that cover `count` samples: one every frames - 2 * margin
// frames, the last one flush with the end, each keeping the frames nearer its middle than any
// other window's.
std::vector<Window> coverWith(size_t count, int32_t seconds) {
  const int32_t frames = FP_Engine::frameCount(seconds, 0);
  const size_t windowSamples = static_cast<size_t>(seconds) * kSampleRate;
  const int32_t last = static_cast<int32_t>((count - windowSamples) / kFrameSamples);
  const int32_t margin = frames / 6;
  const int32_t hop = frames - 2 * margin;
  std::vector<int32_t> starts;
  // The strict comparison keeps `last` from being added twice; when it is 0, one window covers
  // everything.
  for (int32_t s = 0; s < last; s += hop) starts.push_back(s);
  starts.push_back(last);
  std::vector<Window> windows;
  for (size_t i = 0; i < starts.size(); ++i) {
    Window w{starts[i], std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    // The middle of the overlap, computed alike for both neighbours, so that no frame is kept
    // twice or lost. With 90 frames and starts 0 and 60, the first window keeps up to 74 and the
    // second begins at 75.
    if (i > 0) w.keepFrom = (starts[i - 1] + frames + starts[i]) / 2;
    if (i + 1 < starts.size()) w.keepTo = (starts[i] + frames + starts[i + 1]) / 2;
    windows.push_back(w);
  }
  return windows;
}

}  // namespace

void appendPeaks(const LMArray& landmarks, int32_t startTick, PeakUse use, std::vector<Peak>& out) {
  const size_t shifts = use == PeakUse::Reference ? std::min<size_t>(1, landmarks.size())
                                                  : std::min<size_t>(4, landmarks.size());
  for (size_t shift = 0; shift < shifts; ++shift) {
    for (const FP_Landmark& lm : landmarks[shift]) {
      if (lm.band < 0 || lm.band >= kBands || lm.frame < 0) continue;
      // From startTick 240, frame 10 of shift 2 lands on tick 240 + 40 + 2 = 282, which is frame
      // 70, shift 2.
      out.push_back({startTick + lm.frame * kTicksPerFrame + static_cast<int32_t>(shift), lm.band});
    }
  }
}

void sortPeaks(std::vector<Peak>& peaks) {
  std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.band < b.band;
  });
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  peaks.erase(std::unique(peaks.begin(), peaks.end()), peaks.end());
}

std::vector<Peak> recordingPeaks(const int16_t* pcm, size_t count, PeakUse use, FP_Engine& engine) {
  std::vector<Peak> peaks;
  if (pcm == nullptr || count < kMinSamples) return peaks;
  int32_t durationIndex = FP_Engine::kDurations - 1;
  // Ends at the latest at the shortest duration, because count is at least kMinSamples. 100000
  // samples (12.5 s) get 12 s windows.
  while (static_cast<size_t>(FP_Engine::durationSeconds(durationIndex)) * kSampleRate > count) {
    --durationIndex;
  }
  const int32_t seconds = FP_Engine::durationSeconds(durationIndex);
  const uint32_t windowBytes = static_cast<uint32_t>(seconds * kSampleRate * 2);

  std::vector<Peak> window;
  for (const Window& w : coverWith(count, seconds)) {
    // Without the reset, samples of the previous window would still be in the engine.
    engine.reset();
    engine.feedPCM(pcm + static_cast<size_t>(w.start) * kFrameSamples, windowBytes);
    window.clear();
    appendPeaks(engine.findLandmarks(durationIndex), w.start * kTicksPerFrame, use, window);
    for (const Peak& p : window) {
      // The division drops the shift, so all four shifts of a frame are kept by the same window.
      const int32_t frame = p.tick / kTicksPerFrame;
      if (frame >= w.keepFrom && frame < w.keepTo) peaks.push_back(p);
    }
  }
  sortPeaks(peaks);
  return peaks;
}

}  // namespace melody_match
