#pragma once

// Ogg Vorbis through libavcodec's own Vorbis decoder, for DecodeOptions::preferred: about 2.7
// times as fast as libsndfile's libvorbis. The decoder lives in a module,
// libmelody_fingerprint_vorbis.so (ogg_vorbis_module.h), loaded on the first call, so that only
// a tool that decodes Ogg Vorbis this way loads FFmpeg's libraries (a hundred shared objects
// with what they link), and only when it does.
//
// It takes an Ogg file whose first stream is Vorbis and that the decoder can start on; anything
// else, and everything when the module cannot be loaded, is left to libsndfile. The pages and
// packets are read with libogg as libsndfile reads them, and each packet's samples are trimmed
// by its granule position as libvorbis trims them, so the length, the alignment and the channel
// order are libsndfile's; the floats are libvorbis's up to rounding (a few 1e-7 apart), so after
// the 16-bit conversion a sample may differ from libsndfile's path by one. A stream whose sample
// count disagrees with its granule positions at its end (a hole, positions that go backwards)
// fails as a decoding error, since libsndfile may have decoded it otherwise; so does a packet
// libavcodec cannot decode for want of memory.
//
// Nothing of the input but its bytes reaches FFmpeg (no name, no URL, no protocol); only the
// Vorbis decoder runs, on the calling thread. FFmpeg's own messages go to standard error only
// when the debug output is on (ORVELLE_DEBUG_OUTPUT=1, the tools' -v), one line each.
// Thread-safe: each call makes its own decoder.

#include <memory>

#include "audio_input.h"

namespace melody_fingerprint {

// A decoder for `source` when it is Ogg Vorbis that this path takes; nullptr otherwise, the
// source left anywhere (streamAudio rewinds it). Raises nothing but std::bad_alloc.
std::unique_ptr<FrameDecoder> openOggVorbis(ByteSource& source);

}  // namespace melody_fingerprint
