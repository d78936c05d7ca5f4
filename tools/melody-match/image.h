#pragma once

// melody-match query --image: the recording's peaks drawn over the matched track's at the time
// found, on a spectrogram of the track there, so that a user can see why it matched.

#include <optional>
#include <string>
#include <vector>

#include "FP_Engine.h"
#include "Matcher.h"
#include "Peaks.h"
#include "TrackStore.h"

namespace melody_match_tool {

// Writes the picture to `path`. With a match (`track` and `best`), the background is the
// track's audio from where the recording starts (read again from its source file; black when
// that is gone), the track's peaks there are blue, the recording's peaks (put on the track's
// time line at the speed found) orange, and the two where they meet yellow. Without one, the
// recording's own spectrogram (when `audio` holds it) and peaks. Throws InputError.
void drawMatch(const std::string& path, const std::vector<melody_match::Peak>& query,
               const std::vector<int16_t>& audio,
               const std::optional<melody_match::TrackInfo>& track,
               const melody_match::Candidate* best, FP_Engine& engine);

}  // namespace melody_match_tool
