#pragma once

#include "Zlib_Compressor_Base.h"

// Zlib_Compressor_Base over zlib's deflate: one gzip member at the default level (6), a 32 KB
// window, memory level 8 and the default strategy, with a header of modification time 0, no
// name or comment, and operating system 11, so that the bytes are the same on every host.
class Zlib_Compressor_Orig final : public Zlib_Compressor_Base {
 public:
  Zlib_Compressor_Orig() = default;
  ~Zlib_Compressor_Orig() override;

  bool compress(const uint8_t* input, int32_t length) override;
};
