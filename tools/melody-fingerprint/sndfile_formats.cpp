/*
 * Asks libsndfile for its major formats one by one and joins their file extensions into a sentence
 * fragment meant to follow an error message.
 */
#include "sndfile_formats.h"

#include <sndfile.h>

#include <set>
#include <vector>

namespace melody_fingerprint {

std::string readableFormatsHint() {
  // Asked of the library itself: what it reads depends on how it was built.
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  std::vector<std::string> extensions;
  std::set<std::string> seen;
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO format{};
    // The index goes in through the field that the library then overwrites with the format code.
    format.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &format, sizeof format) != 0) continue;
    if (format.extension == nullptr || *format.extension == '\0') continue;
    // The set only filters out repeated extensions; the vector keeps the library's order.
    if (seen.insert(format.extension).second) extensions.emplace_back(format.extension);
  }
  std::string list;
  for (const std::string& extension : extensions) list += (list.empty() ? "" : ", ") + extension;
  if (list.empty()) list = "WAV, FLAC, Ogg/Vorbis";
  return "; libsndfile reads " + list +
         " files; convert it to one of them first, e.g. with 'sox INPUT out.wav' or "
         "'ffmpeg -i INPUT out.wav'";
}

}  // namespace melody_fingerprint
