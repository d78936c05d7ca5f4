/*
 * Draws a query's peaks as coloured cells over a spectrogram, with frames across and bands up the
 * grid. With a match, the query is stretched to the track's time by the speed found, and the
 * track's peaks are computed anew from its source file and shifted to start at the offset found.
 * Without one, the query stays at its own speed over its own audio.
 */
#include "image.h"

#include <cmath>
#include <set>

#include "analysis.h"
#include "spectrogram_picture.h"

namespace melody_match_tool {
namespace {

using melody_match::kTicksPerFrame;
using melody_picture::Rgb;

constexpr Rgb kTrackColour{60, 140, 255};
constexpr Rgb kQueryColour{255, 110, 40};
constexpr Rgb kBothColour{255, 230, 0};
constexpr int kScale = 3;
constexpr int kFrameSamples = 512;

}  // namespace

void drawMatch(const std::string& path, const std::vector<melody_match::Peak>& query,
               const std::vector<int16_t>& audio,
               const std::optional<melody_match::TrackInfo>& track,
               const melody_match::Candidate* best, FP_Engine& engine) {
  const double speed = best != nullptr ? best->speed : 1.0;
  const int queryFrames = query.empty() ? 1 : query.back().tick / kTicksPerFrame + 1;
  // A recording of 101 frames at speed 1.5 covers 151.5 track frames, which gives 152 and one
  // spare, 153.
  const int frames = static_cast<int>(std::ceil(queryFrames * speed)) + 1;
  melody_picture::SpectrogramPicture picture(frames, kScale);

  // The recording's peaks on the picture's time line (the track's, from the time found).
  std::set<std::pair<int, int>> queryCells;
  for (const melody_match::Peak& p : query) {
    // Peaks that round to the same frame and band merge in the set and are marked once.
    queryCells.insert({static_cast<int>(std::lround(p.tick * speed / kTicksPerFrame)), p.band});
  }

  if (best != nullptr && track) {
    const int64_t first = std::llround(best->offsetSeconds * melody_match::kSampleRate);
    std::vector<int16_t> reference;
    try {
      reference = decodeFile(track->source, true);
    } catch (const InputError&) {
      // The source is gone or changed: the marks alone tell the story.
    }
    std::set<std::pair<int, int>> trackCells;
    if (!reference.empty()) {
      picture.drawSpectrogram(reference.data(), reference.size(), first);
      // An offset of 2.56 s is sample 20480 at 8000 Hz, so track frame 40 becomes picture frame 0.
      const int64_t firstFrame = first / kFrameSamples;
      for (const melody_match::Peak& p : melody_match::recordingPeaks(
               reference.data(), reference.size(), melody_match::PeakUse::Reference, engine)) {
        const int64_t f = p.tick / kTicksPerFrame - firstFrame;
        // Peaks outside the picture's span are dropped; the spectrogram is drawn from the same
        // first sample, which keeps marks and background aligned.
        if (f >= 0 && f < frames) trackCells.insert({static_cast<int>(f), p.band});
      }
    }
    for (const auto& [f, b] : trackCells) picture.mark(f, b, kTrackColour);
    for (const auto& [f, b] : queryCells) {
      bool both = false;
      // Peaks meet when they are at most one frame and one band apart: a query cell (10, 40) and a
      // track cell (11, 39) count as both. With no track cells, the query's cells all stay in
      // their own colour.
      for (int df = -1; df <= 1 && !both; ++df) {
        for (int db = -1; db <= 1 && !both; ++db) both = trackCells.count({f + df, b + db}) > 0;
      }
      picture.mark(f, b, both ? kBothColour : kQueryColour);
    }
    picture.key({kTrackColour, kQueryColour, kBothColour});
  } else {
    if (!audio.empty()) picture.drawSpectrogram(audio.data(), audio.size(), 0);
    for (const auto& [f, b] : queryCells) picture.mark(f, b, kQueryColour);
    picture.key({kQueryColour});
  }
  try {
    picture.writePng(path);
  } catch (const melody_picture::PictureError& e) {
    throw InputError(e.what());
  }
}

}  // namespace melody_match_tool
