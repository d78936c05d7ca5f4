#pragma once

// The boundary between the tools and the Ogg Vorbis module, libmelody_fingerprint_vorbis.so
// (ogg_vorbis.h describes the decoder). The module is built from the same sources as the tools,
// so a FrameDecoder made in it is used and deleted across the boundary.

#include <memory>

#include "audio_input.h"

namespace melody_fingerprint {

// The module's one entry, found by name: a decoder owned by the caller (delete it), or nullptr
// when the source is not taken; nullptr too, with *outOfMemory set, when memory ran out. Never
// throws.
using OggVorbisEntry = FrameDecoder*(ByteSource& source, bool* outOfMemory);

inline constexpr char kOggVorbisModule[] = "libmelody_fingerprint_vorbis.so";
inline constexpr char kOggVorbisEntry[] = "melody_fingerprint_open_ogg_vorbis";

// The decoder itself, for code built together with it (the module's entry, the fuzzer).
std::unique_ptr<FrameDecoder> openOggVorbisDecoder(ByteSource& source);

}  // namespace melody_fingerprint
