#pragma once

// What to tell a user whose file libsndfile does not recognise.

#include <string>

namespace melody_fingerprint {

// "; libsndfile reads EXT, EXT, ... files; convert it to one of them first, e.g. with ..."
// with the file types of the libsndfile in use, by their usual extension.
std::string readableFormatsHint();

}  // namespace melody_fingerprint
