/*
 * Compresses the whole input with one deflate stream, chunk by chunk, into the malloc'd buffer
 * that the base class exposes. The size is published last, so an early exit leaves it at 0, while
 * the buffer stays for the next call to resize. The zlib calls must keep their order: init,
 * header, then deflate.
 */
#include "Zlib_Compressor_Orig.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uInt kChunk = 102400;
constexpr int kGzipWindowBits = 31;  // 32 KB window with a gzip wrapper
constexpr int kMemLevel = 8;
constexpr int kOsCode = 11;

// Ends the deflate stream however compress() leaves.
struct DeflateStream {
  z_stream stream{};
  // Set once deflateInit2 has succeeded; before that there is no stream state to end.
  bool open = false;
  ~DeflateStream() {
    if (open) deflateEnd(&stream);
  }
};

}  // namespace

Zlib_Compressor_Orig::~Zlib_Compressor_Orig() {
  std::free(data_);
}

bool Zlib_Compressor_Orig::compress(const uint8_t* input, int32_t length) {
  size_ = 0;
  if (input == nullptr || length <= 0) return false;

  DeflateStream z;
  z.stream.zalloc = Z_NULL;
  z.stream.zfree = Z_NULL;
  z.stream.opaque = Z_NULL;
  z.stream.next_in = const_cast<Bytef*>(input);
  z.stream.avail_in = static_cast<uInt>(length);
  int rc = deflateInit2(&z.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) return false;
  z.open = true;

  // zlib's default header carries the build host's operating system code; pin it.
  gz_header header;
  // Zeroing gives time 0 and null name and comment. zlib keeps the pointer, so the header must
  // live until deflate() has written it.
  std::memset(&header, 0, sizeof header);
  header.os = kOsCode;
  if (deflateSetHeader(&z.stream, &header) != Z_OK) return false;

  std::vector<Bytef> chunk(kChunk);
  int64_t total = 0;
  // A full chunk means more output may be waiting: 250000 bytes take rounds of 102400, 102400 and
  // 45200.
  do {
    z.stream.next_out = chunk.data();
    z.stream.avail_out = kChunk;
    rc = deflate(&z.stream, Z_FINISH);
    if (rc == Z_STREAM_ERROR) return false;
    const uInt produced = kChunk - z.stream.avail_out;
    if (produced > 0) {
      if (total + produced > INT32_MAX) return false;
      void* grown = std::realloc(data_, static_cast<size_t>(total + produced));
      // data_ still owns the old block here, so the destructor can free it.
      if (grown == nullptr) throw std::bad_alloc();
      data_ = static_cast<uint8_t*>(grown);
      std::memcpy(data_ + total, chunk.data(), produced);
      total += produced;
    }
  } while (z.stream.avail_out == 0);
  if (rc != Z_STREAM_END) return false;

  size_ = static_cast<int32_t>(total);
  return true;
}
