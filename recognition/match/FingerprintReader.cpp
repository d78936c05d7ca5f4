/*
 * Turns the bytes of one fingerprint into four landmark lists or throws FingerprintError.
 * readFingerprint takes the stage code from the first four bytes, has gunzip inflate the rest into
 * one buffer, and walks that buffer with a Reader whose position only moves forward. Fields
 * therefore have to be read in the order they lie in, even those whose values are dropped.
 */
#include "FingerprintReader.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace melody_match {
namespace {

// Indexed by stage code; code 0 is refused before the lookup, so the -1 is only a filler.
constexpr std::array<int32_t, 6> kStageSeconds = {-1, 3, 6, 9, 12, 15};

std::vector<uint8_t> gunzip(const uint8_t* data, size_t size) {
  z_stream z{};
  // Adding 16 makes zlib expect a gzip header and trailer instead of its own.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw FingerprintError("cannot start inflating");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  // One byte of room past the largest container, so that a larger one shows as such.
  std::vector<uint8_t> out(kMaxContainer + 1);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // All input is present, so one call must reach the stream's end; any other result is an error.
  const int rc = inflate(&z, Z_FINISH);
  const size_t produced = out.size() - z.avail_out;
  const size_t left = z.avail_in;
  inflateEnd(&z);
  if (rc == Z_STREAM_END) {
    if (left != 0) throw FingerprintError("fingerprint has bytes after its gzip stream");
    out.resize(produced);
    return out;
  }
  // A full buffer without the stream's end means too much data; with room left, the input was
  // truncated or damaged.
  if (produced == out.size()) throw FingerprintError("fingerprint container is too large");
  throw FingerprintError("fingerprint is not a complete gzip stream");
}

// Keeps a reference, so the bytes must outlive it. need() runs before each advance, so at_ never
// passes the end and the subtractions cannot wrap.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  void tag(const char* name) {
    // Counts the closing zero, so "FP" does not match the start of "FPVER".
    const size_t n = std::strlen(name) + 1;
    need(n);
    if (std::memcmp(bytes_.data() + at_, name, n) != 0) {
      throw FingerprintError(std::string("fingerprint container lacks its ") + name + " tag");
    }
    at_ += n;
  }
  int32_t i32() {
    need(4);
    const uint8_t* p = bytes_.data() + at_;
    at_ += 4;
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                uint32_t{p[3]} << 24);
  }
  int16_t i16() {
    need(2);
    const uint8_t* p = bytes_.data() + at_;
    at_ += 2;
    // Bytes FE FF give 0xFFFE, read as -2.
    return static_cast<int16_t>(uint16_t(p[0] | p[1] << 8));
  }
  size_t left() const { return bytes_.size() - at_; }

 private:
  void need(size_t n) const {
    if (bytes_.size() - at_ < n) throw FingerprintError("fingerprint container is cut short");
  }

  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

}  // namespace

Fingerprint readFingerprint(const uint8_t* data, size_t size) {
  if (data == nullptr || size <= 4) throw FingerprintError("fingerprint is too short");
  Fingerprint fp;
  fp.stageCode = static_cast<int32_t>(uint32_t{data[0]} | uint32_t{data[1]} << 8 |
                                      uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24);
  if (fp.stageCode < 1 || fp.stageCode > 5) {
    throw FingerprintError("fingerprint has stage code " + std::to_string(fp.stageCode) +
                           "; 1 to 5 expected");
  }
  const std::vector<uint8_t> container = gunzip(data + 4, size - 4);
  Reader r(container);
  r.tag("FPVER");
  if (const int32_t version = r.i32(); version != 5) {
    throw FingerprintError("fingerprint container version " + std::to_string(version) +
                           "; 5 expected");
  }
  r.tag("SFLAG");
  // Value unused, but reading it moves on to the next tag.
  r.i32();
  r.tag("STAGE");
  fp.seconds = r.i16();
  if (fp.seconds != kStageSeconds[static_cast<size_t>(fp.stageCode)]) {
    throw FingerprintError("fingerprint says " + std::to_string(fp.seconds) +
                           " s under stage code " + std::to_string(fp.stageCode));
  }
  r.tag("TH");
  r.i32();
  r.tag("NUMFP");
  std::array<int32_t, 4> counts{};
  size_t total = 0;
  for (int32_t& c : counts) {
    c = r.i32();
    if (c < 0) throw FingerprintError("fingerprint container has a negative landmark count");
    total += static_cast<size_t>(c);
  }
  r.tag("FTIME");
  r.i32();
  r.tag("FP");
  // Ties the counts to bytes really present before they size any allocation: counts 3, 2, 0, 1
  // need exactly 24 bytes.
  if (r.left() != total * 4) {
    throw FingerprintError("fingerprint container holds other landmarks than it counts");
  }
  fp.landmarks.resize(counts.size());
  for (size_t shift = 0; shift < counts.size(); ++shift) {
    fp.landmarks[shift].reserve(static_cast<size_t>(counts[shift]));
    for (int32_t k = 0; k < counts[shift]; ++k) {
      // Band is stored first, though the landmark takes frame first.
      const int16_t band = r.i16();
      const int16_t frame = r.i16();
      fp.landmarks[shift].push_back({frame, band, 0.0});
    }
  }
  return fp;
}

}  // namespace melody_match
