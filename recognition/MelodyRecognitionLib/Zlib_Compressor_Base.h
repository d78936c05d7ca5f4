#pragma once

#include <cstdint>

// Compresses a byte string into a gzip stream held by the object.
//
// After a successful compress(), data() holds size() bytes, owned by the object and valid until
// the next compress() or the object's destruction. A failed compress() leaves size() at 0. One
// object serves one thread at a time.
class Zlib_Compressor_Base {
 public:
  Zlib_Compressor_Base() = default;
  virtual ~Zlib_Compressor_Base();
  Zlib_Compressor_Base(const Zlib_Compressor_Base&) = delete;
  Zlib_Compressor_Base& operator=(const Zlib_Compressor_Base&) = delete;

  // Replaces the held bytes with the compressed form of input[0 .. length). False for a null or
  // empty input, a negative length, or a compressor failure. Throws std::bad_alloc when the
  // output cannot be grown.
  virtual bool compress(const uint8_t* input, int32_t length) = 0;

  const uint8_t* data() const { return data_; }
  int32_t size() const { return size_; }

 protected:
  uint8_t* data_ = nullptr;  // malloc'd, grown with realloc
  int32_t size_ = 0;
};
