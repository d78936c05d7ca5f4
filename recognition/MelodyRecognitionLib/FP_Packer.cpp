/*
 * Serialises four landmark lists into a tagged container and puts a 4-byte stage code in front of
 * its compressed form. build() checks its input, has pack() fill packed_ through Writer, hands
 * that to the compressor and copies the result into output_. Both start with clear(), so pointers
 * taken from packed() or output() end with the next call, and a failed build() leaves output_
 * null.
 */
#include "FP_Packer.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

namespace {

// The index is the stage code, so 9 seconds gives 3. The -1 entry makes stageCode(-1) return 0,
// which build() accepts and pack() marks with SFLAG 0.
constexpr int32_t kStageTable[] = {-1, 3, 6, 9, 12, 15};
constexpr int32_t kContainerVersion = 5;
// The tags with their NULs take 36 bytes, the fixed integers 4 + 4 + 2 + 4 + 16 + 4 = 34. A field
// added in pack() must be counted here, because Writer does not know where the buffer ends.
constexpr size_t kHeaderSize = 70;
constexpr size_t kRecordSize = 4;

class Writer {
 public:
  explicit Writer(uint8_t* out) : out_(out) {}
  void tag(const char* text) {
    const size_t n = std::strlen(text) + 1;  // with its NUL
    std::memcpy(out_, text, n);
    out_ += n;
  }
  void i16(int32_t v) {
    // Keeps the low 16 bits: -1 is stored as FF FF, 70000 as 4464.
    const uint16_t u = static_cast<uint16_t>(v);
    *out_++ = static_cast<uint8_t>(u & 0xFF);
    *out_++ = static_cast<uint8_t>(u >> 8);
  }
  void i32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8) *out_++ = static_cast<uint8_t>(u >> shift);
  }

 private:
  uint8_t* out_;
};

}  // namespace

FP_Packer::FP_Packer(Zlib_Compressor_Base* compressor) : compressor_(compressor) {}

FP_Packer::~FP_Packer() {
  clear();
}

void FP_Packer::clear() {
  std::free(packed_);
  std::free(output_);
  packed_ = output_ = nullptr;
  packedSize_ = outputSize_ = 0;
}

int32_t FP_Packer::stageCode(int32_t seconds) {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kStageTable)); ++i) {
    if (kStageTable[i] == seconds) return i;
  }
  return -1;
}

bool FP_Packer::pack(const LMArray& landmarks, int32_t stage) {
  clear();
  assert(landmarks.size() == 4 && "LMArray.size() == 4");
  if (landmarks.size() != 4) return false;

  size_t total = 0;
  for (const auto& list : landmarks) total += list.size();
  // Tested before the multiplication, so that size fits the int32_t packedSize_.
  if (total > (INT32_MAX - kHeaderSize) / kRecordSize) throw std::bad_alloc();
  const size_t size = kHeaderSize + kRecordSize * total;
  packed_ = static_cast<uint8_t*>(std::calloc(size, 1));
  if (packed_ == nullptr) throw std::bad_alloc();
  packedSize_ = static_cast<int32_t>(size);

  Writer w(packed_);
  w.tag("FPVER");
  w.i32(kContainerVersion);
  w.tag("SFLAG");
  w.i32(stage >= 0 ? 1 : 0);
  w.tag("STAGE");
  w.i16(stage);
  w.tag("TH");
  w.i32(0);
  w.tag("NUMFP");
  for (const auto& list : landmarks) w.i32(static_cast<int32_t>(list.size()));
  w.tag("FTIME");
  w.i32(0);
  w.tag("FP");
  for (const auto& list : landmarks) {
    for (const FP_Landmark& lm : list) {
      w.i16(lm.band);
      w.i16(lm.frame);
    }
  }
  return true;
}

bool FP_Packer::build(const LMArray& landmarks, int32_t seconds) {
  clear();
  if (landmarks.size() != 4 || compressor_ == nullptr) return false;
  for (const auto& list : landmarks) {
    if (list.empty()) return false;
  }
  const int32_t code = stageCode(seconds);
  if (code < 0) return false;
  if (!pack(landmarks, seconds)) return false;
  // On failure here the container stays readable through packed().
  if (!compressor_->compress(packed_, packedSize_) || compressor_->size() <= 0) return false;

  const int32_t compressed = compressor_->size();
  // Leaves room for the prefix, so compressed + 4 cannot overflow.
  if (compressed > INT32_MAX - 4) return false;
  output_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(compressed) + 4));
  if (output_ == nullptr) throw std::bad_alloc();
  Writer(output_).i32(code);
  std::memcpy(output_ + 4, compressor_->data(), static_cast<size_t>(compressed));
  outputSize_ = compressed + 4;
  return true;
}
