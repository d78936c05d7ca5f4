#pragma once

#include <cstdint>

namespace kel_upload {

// A readable, seekable byte source: the file being uploaded, or one part of it.
//
// Positions and sizes are signed 64-bit byte counts from the start of the stream. Failures are
// reported by return value, never by exception: a negative value means failure and
// GetLastError() may then say more. A stream is used by one thread at a time; during a request
// the transport may read it from a thread of its own while the upload thread waits.
class IKelUploadStream {
 public:
  IKelUploadStream(const IKelUploadStream&) = delete;
  IKelUploadStream& operator=(const IKelUploadStream&) = delete;

  // Makes the stream readable. Returns 0 on success, any other value on failure.
  virtual int Open() = 0;
  // Releases what Open acquired. Safe to call on a stream that is not open.
  virtual void Close() = 0;
  // Reads up to `count` bytes at the current position into `buffer` and moves the position
  // forward by the number of bytes read. Returns that number, 0 at the end, or a negative value
  // on failure. Fewer bytes than asked for is not an error.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Sets the current position, counted from the start. Returns the new position, or a negative
  // value on failure.
  virtual int64_t Seek(int64_t position) = 0;
  // Total size in bytes, or a negative value on failure.
  virtual int64_t GetSize() = 0;
  // The last error recorded by the stream, 0 when none.
  virtual int64_t GetLastError() = 0;

  virtual ~IKelUploadStream() = default;

 protected:
  IKelUploadStream() = default;
};

}  // namespace kel_upload
