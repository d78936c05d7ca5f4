#pragma once

// What melody-match makes of its inputs: the peaks and postings of a reference file, the peaks
// of a recording (a file or fingerprint bytes), and a file's content digest.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "FP_Engine.h"
#include "PairHash.h"
#include "Peaks.h"

namespace melody_match_tool {

// An input that cannot be used; what() is one line naming it.
class InputError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lower-case hex SHA-256 of the file's bytes. Throws InputError when it cannot be read.
std::string fileSha256(const std::string& path);

// The whole audio of a file as 16-bit mono at 8000 Hz. Throws InputError. A reference track's
// Ogg Vorbis goes through the faster decoder (ogg_vorbis.h), and through libsndfile when that
// decoder fails on it; a query's through libsndfile.
std::vector<int16_t> decodeFile(const std::string& path, bool reference);

struct Reference {
  std::string sha256;
  double seconds = 0;
  std::vector<melody_match::Posting> postings;
  std::vector<melody_match::Peak> peaks;  // the postings' peaks, kept to confirm a match
};

// Digest, length, postings and peaks of a reference file. `engine` is work storage. Throws
// InputError for a file that cannot be read or decoded, is shorter than 3 s, or has no peaks.
Reference analyseReference(const std::string& path, FP_Engine& engine);

// The query peaks of the whole audio of a file. Throws InputError.
std::vector<melody_match::Peak> recordingPeaks(const std::string& path, FP_Engine& engine,
                                               std::vector<int16_t>* audio = nullptr);

// The query peaks of fingerprint bytes. Throws InputError for bytes that are no fingerprint.
std::vector<melody_match::Peak> fingerprintPeaks(const std::vector<uint8_t>& bytes);

// The bytes of a fingerprint file: its bytes as they are, or, when it holds only hex digits and
// white space (melody-fingerprint's printed form), the bytes they spell. Throws InputError.
std::vector<uint8_t> readFingerprintFile(const std::string& path);

}  // namespace melody_match_tool
