#pragma once

// Ogg Vorbis through libavformat's Ogg demuxer and libavcodec's own Vorbis decoder, for
// DecodeOptions::preferred: about 2.7 times as fast as libsndfile's libvorbis. A library of its
// own (melody_fingerprint_vorbis), so that only the tools that ask for it load FFmpeg's.
//
// It takes an Ogg file that holds one Vorbis stream and that the decoder can start on; anything
// else is left to libsndfile. The floats are libvorbis's up to rounding (a few 1e-7 apart), so
// after the 16-bit conversion a sample may differ from libsndfile's path by one; the length and
// the alignment are the same: libavformat drops the padding of the last packet, and the samples
// a stream places before time 0 (an encoder's leading delay) are dropped here, as libsndfile
// drops them. A stream that fails part-way is a decoding error, libavcodec's message its text.
//
// libavformat reads the input only through the source, never by a name or URL, so a path cannot
// select a protocol; only the Ogg demuxer and the Vorbis decoder run, on the calling thread.
// FFmpeg's own messages go to standard error only when the debug output is on
// (ORVELLE_DEBUG_OUTPUT=1, the tools' -v), one line each; the log callback is the process's.

#include <memory>

#include "audio_input.h"

namespace melody_fingerprint {

std::unique_ptr<FrameDecoder> openOggVorbis(ByteSource& source);

}  // namespace melody_fingerprint
