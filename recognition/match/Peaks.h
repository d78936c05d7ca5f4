#pragma once

// Spectral peaks of a whole recording on one time line, taken from the fingerprint engine.
//
// The engine finds landmarks in at most 15 s at a time, so a recording is covered with
// overlapping windows of the longest duration that fits (15 s, or 12, 9, 6, 3 s for shorter
// audio). Each window is analysed on its own; the landmarks near a window's edges depend most
// on where the window was cut (the masking threshold starts and ends there), so every frame
// belongs to the one window in whose middle part it lies, and only that window's peaks are kept
// for it.
//
// Time is counted in ticks of 128 samples (16 ms at 8000 Hz): the engine's shift i lies i ticks
// after shift 0, and a frame is 4 ticks. References keep shift 0 only (ticks that are multiples
// of 4); queries keep all four shifts, so that one of them lies within 64 samples of any
// reference's frame grid, wherever the query was cut.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FP_Engine.h"
#include "FP_Landmark.h"

namespace melody_match {

inline constexpr int32_t kTickSamples = 128;
inline constexpr int32_t kTicksPerFrame = 4;
inline constexpr int32_t kSampleRate = 8000;
// Bands of the engine's feature matrix: FFT bins 40 to 442.
inline constexpr int32_t kBands = 403;
inline constexpr int32_t kFirstBin = 40;

struct Peak {
  int32_t tick;  // from the start of the recording
  int32_t band;  // 0 .. kBands - 1
  friend bool operator==(const Peak&, const Peak&) = default;
};

enum class PeakUse {
  Reference,  // shift 0 only
  Query,      // all four shifts
};

// The shortest audio that yields peaks: the engine's shortest duration.
inline constexpr size_t kMinSamples = 3 * kSampleRate;

// The peaks of `count` samples of 16-bit mono PCM at 8000 Hz, sorted by tick, then band. Empty
// when the audio is shorter than kMinSamples or silent. `engine` is work storage: it is reset
// before each window and left holding the last one. Allocation failure raises std::bad_alloc.
std::vector<Peak> recordingPeaks(const int16_t* pcm, size_t count, PeakUse use, FP_Engine& engine);

// The peaks of one set of landmark lists (shift 0 first) whose window starts at `startTick`,
// appended to `out` unsorted. Landmarks with a band outside 0 .. kBands - 1 or a negative frame
// are skipped.
void appendPeaks(const LMArray& landmarks, int32_t startTick, PeakUse use, std::vector<Peak>& out);

// Sorts by tick, then band, and drops repeated peaks.
void sortPeaks(std::vector<Peak>& peaks);

}  // namespace melody_match
