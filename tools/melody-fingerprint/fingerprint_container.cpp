/*
 * Unpacks the gzip part of a fingerprint and walks the container inside it to the four landmark
 * counts. landmarkCounts() takes a Reader through the fields in their fixed order, because no
 * field carries its own length. Each read checks the bytes left before moving on, and the counts
 * are returned only once they agree with what follows.
 */
#include "fingerprint_container.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace melody_fingerprint {
namespace {

constexpr size_t kStageCodeBytes = 4;
constexpr size_t kLandmarkBytes = 4;  // int16 band, int16 frame

std::vector<uint8_t> gunzip(const uint8_t* data, size_t size) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // wrapper.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::vector<uint8_t> out;
  uint8_t chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // A truncated stream ends here: with no input left, inflate reports Z_BUF_ERROR instead of
    // looping on.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("fingerprint is not a complete gzip stream");
  return out;
}

// Sequential reader over the container; every miss is a malformed fingerprint.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  void tag(const char* name) {
    // The terminating NUL is compared too, so "FP" does not match the start of "FPVER".
    const size_t n = std::strlen(name) + 1;
    need(n);
    if (std::memcmp(bytes_.data() + at_, name, n) != 0)
      throw std::runtime_error(std::string("fingerprint container lacks its ") + name + " tag");
    at_ += n;
  }
  uint32_t u32() {
    need(4);
    const uint8_t* p = bytes_.data() + at_;
    at_ += 4;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  void skip(size_t n) {
    need(n);
    at_ += n;
  }
  size_t left() const { return bytes_.size() - at_; }

 private:
  void need(size_t n) const {
    // at_ never passes the end, so this subtraction cannot wrap, whereas at_ + n could.
    if (bytes_.size() - at_ < n) throw std::runtime_error("fingerprint container is cut short");
  }

  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

}  // namespace

std::array<size_t, 4> landmarkCounts(const uint8_t* data, size_t size) {
  if (size <= kStageCodeBytes) throw std::runtime_error("fingerprint is too short");
  const std::vector<uint8_t> container = gunzip(data + kStageCodeBytes, size - kStageCodeBytes);
  Reader r(container);
  r.tag("FPVER");
  r.skip(4);
  r.tag("SFLAG");
  r.skip(4);
  r.tag("STAGE");
  r.skip(2);
  r.tag("TH");
  r.skip(4);
  r.tag("NUMFP");
  std::array<size_t, 4> counts{};
  size_t total = 0;
  for (size_t& c : counts) {
    c = r.u32();
    total += c;
  }
  r.tag("FTIME");
  r.skip(4);
  r.tag("FP");
  // Counts of 10, 0, 5 and 1 demand exactly 64 bytes here; surplus bytes fail just as missing ones
  // do.
  if (r.left() != total * kLandmarkBytes)
    throw std::runtime_error("fingerprint container holds other landmarks than it counts");
  return counts;
}

}  // namespace melody_fingerprint
