/*
 * Turns audio files and fingerprint bytes into the peaks that the index keeps and the matcher
 * compares. Audio goes through decodeFile to 16-bit samples and then to peaks; a reference is also
 * hashed and given postings, while fingerprint bytes skip decoding because they carry landmarks
 * already. Errors of the audio reader and the fingerprint parser are rethrown as InputError, so
 * callers have one type to catch for bad input. The functions share no state, and the engine
 * belongs to the caller.
 */
#include "analysis.h"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "FingerprintReader.h"
#include "audio_input.h"
#include "ogg_vorbis.h"

namespace melody_match_tool {
namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

File openFile(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw InputError("cannot open " + path + ": " + std::strerror(errno));
  return f;
}

}  // namespace

std::string fileSha256(const std::string& path) {
  File f = openFile(path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw InputError("cannot start a SHA-256 digest");
  }
  std::vector<unsigned char> buffer(1 << 16);
  size_t n;
  // A zero count means end of file or a read error, and ferror below tells them apart. On Linux a
  // directory opens for reading and fails only here.
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f.get())) > 0) {
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
  }
  if (std::ferror(f.get())) throw InputError("cannot read " + path + ": " + std::strerror(errno));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so the byte 0xaf becomes "af"; the 32 bytes of a SHA-256 give 64
    // characters.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

std::vector<int16_t> decodeFile(const std::string& path, bool reference) {
  namespace input = melody_fingerprint;
  try {
    if (reference) {
      input::DecodeOptions fast;
      fast.preferred = &input::openOggVorbis;
      // The inner try swallows a failure of the preferred decoder so that control reaches the
      // plain readAudio call below; an error from that second call is the one the caller sees.
      try {
        return input::readAudio(path, input::InputFormat::Decoded, SIZE_MAX, fast);
      } catch (const input::AudioInputError&) {
        // An input the faster decoder fails on gets libsndfile's verdict, samples or error.
      }
    }
    return input::readAudio(path, input::InputFormat::Decoded, SIZE_MAX);
  } catch (const input::AudioInputError& e) {
    throw InputError(e.what());
  }
}

Reference analyseReference(const std::string& path, FP_Engine& engine) {
  Reference r;
  r.sha256 = fileSha256(path);
  const std::vector<int16_t> pcm = decodeFile(path, true);
  // One channel, so samples over rate is seconds: 20000 samples at 8000 Hz are 2.5 s, which the
  // message below cuts from "2.500000" to "2.50".
  r.seconds = double(pcm.size()) / melody_match::kSampleRate;
  if (pcm.size() < melody_match::kMinSamples) {
    throw InputError(path + " is too short: " + std::to_string(r.seconds).substr(0, 4) +
                     " s, 3 s at least");
  }
  r.peaks = melody_match::recordingPeaks(pcm.data(), pcm.size(), melody_match::PeakUse::Reference,
                                         engine);
  r.postings = melody_match::referencePostings(r.peaks);
  if (r.postings.empty()) throw InputError(path + " has no spectral peaks (is it silent?)");
  return r;
}

std::vector<melody_match::Peak> recordingPeaks(const std::string& path, FP_Engine& engine,
                                               std::vector<int16_t>* audio) {
  std::vector<int16_t> pcm = decodeFile(path, false);
  if (pcm.size() < melody_match::kMinSamples) {
    throw InputError(path + " is too short: " +
                     std::to_string(double(pcm.size()) / melody_match::kSampleRate).substr(0, 4) +
                     " s, 3 s at least");
  }
  auto peaks =
      melody_match::recordingPeaks(pcm.data(), pcm.size(), melody_match::PeakUse::Query, engine);
  // Moved out last, once the peaks have been computed from the samples; after an exception the
  // caller's vector is unchanged.
  if (audio != nullptr) *audio = std::move(pcm);
  return peaks;
}

std::vector<melody_match::Peak> fingerprintPeaks(const std::vector<uint8_t>& bytes) {
  try {
    const melody_match::Fingerprint fp = melody_match::readFingerprint(bytes.data(), bytes.size());
    std::vector<melody_match::Peak> peaks;
    melody_match::appendPeaks(fp.landmarks, 0, melody_match::PeakUse::Query, peaks);
    // drawMatch reads the last peak's tick as the recording's length, so the order matters beyond
    // the matcher.
    melody_match::sortPeaks(peaks);
    return peaks;
  } catch (const melody_match::FingerprintError& e) {
    throw InputError(e.what());
  }
}

std::vector<uint8_t> readFingerprintFile(const std::string& path) {
  File f = openFile(path);
  std::vector<uint8_t> bytes;
  uint8_t chunk[16384];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + n);
    // The limit is 16 MiB, tested after each chunk, so an endless input stops within one chunk of
    // it.
    if (bytes.size() > (size_t{1} << 24))
      throw InputError(path + " is too large for a fingerprint");
  }
  if (std::ferror(f.get())) throw InputError("cannot read " + path + ": " + std::strerror(errno));
  std::string digits;
  for (uint8_t c : bytes) {
    if (std::isxdigit(c)) {
      digits += static_cast<char>(std::tolower(c));
    } else if (!std::isspace(c)) {
      // One byte that is neither a hex digit nor white space marks the file as binary, and it is
      // returned untouched.
      return bytes;
    }
  }
  // An empty file or an odd count of digits cannot be the printed form, so the raw bytes go on to
  // the fingerprint parser.
  if (digits.empty() || digits.size() % 2 != 0) return bytes;
  std::vector<uint8_t> decoded;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // Two digits make one byte: "0a FF" was gathered as "0aff" and gives 10 and 255. stoi cannot
    // throw here, as digits holds hex characters alone.
    decoded.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return decoded;
}

}  // namespace melody_match_tool
