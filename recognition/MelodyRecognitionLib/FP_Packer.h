#pragma once

#include <cstdint>

#include "FP_Landmark.h"
#include "Zlib_Compressor_Base.h"

// Lays the four landmark lists of a request out as the tagged container and produces the
// fingerprint bytes: a 4-byte little-endian stage code followed by the compressor's output.
//
// Container, little-endian, no padding: "FPVER\0" int32 5, "SFLAG\0" int32 (stage >= 0),
// "STAGE\0" int16 stage, "TH\0" int32 0, "NUMFP\0" four int32 counts, "FTIME\0" int32 0, "FP\0",
// then per landmark int16 band and int16 frame (low 16 bits), shift 0 first.
//
// The packer does not own the compressor. Its buffers are malloc'd and released by its
// destructor or the next build()/pack(). One object serves one thread.
class FP_Packer final {
 public:
  explicit FP_Packer(Zlib_Compressor_Base* compressor);
  ~FP_Packer();
  FP_Packer(const FP_Packer&) = delete;
  FP_Packer& operator=(const FP_Packer&) = delete;

  // Packs, compresses and prefixes the stage code of `seconds` (its position in the stage
  // table -1, 3, 6, 9, 12, 15). False, with no output, when the array does not hold exactly four
  // lists, any list is empty, `seconds` is not in the table, or compression fails.
  bool build(const LMArray& landmarks, int32_t seconds);

  // Fills packed()/packedSize() with the uncompressed container for `stage` seconds. False,
  // with nothing packed, unless the array holds exactly four lists.
  bool pack(const LMArray& landmarks, int32_t stage);

  const uint8_t* packed() const { return packed_; }
  int32_t packedSize() const { return packedSize_; }
  const uint8_t* output() const { return output_; }
  int32_t outputSize() const { return outputSize_; }

  // The position of `seconds` in the stage table, or -1 when it is not there.
  static int32_t stageCode(int32_t seconds);

 private:
  void clear();

  uint8_t* packed_ = nullptr;
  int32_t packedSize_ = 0;
  Zlib_Compressor_Base* compressor_;
  uint8_t* output_ = nullptr;
  int32_t outputSize_ = 0;
};
