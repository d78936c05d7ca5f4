#pragma once

// Loading the modules the tools keep apart from themselves (capture, Ogg Vorbis): from their
// folder relative to the executable's (the installed layout, then the build tree's), else from
// the library search path.

#include <string>

namespace melody_fingerprint {

// The module `file` (a file name such as "libmelody_fingerprint_capture.so"), loaded with
// RTLD_NOW | RTLD_LOCAL and never unloaded; nullptr with the loader's reason in `why`.
// Thread-safe.
void* loadToolModule(const char* file, std::string* why);

}  // namespace melody_fingerprint
