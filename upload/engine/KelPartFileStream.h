#pragma once

#include <cstdint>

#include "IKelUploadStream.h"

namespace kel_upload {

// One stretch of another stream (the file), shown as a stream of its own: positions count from
// the start of the part, and reading front to back yields exactly the part's bytes.
//
// The source is not owned and must outlive the part stream; the part stream never opens or
// closes it, and seeks it before every read, so it gives the right bytes however the source was
// positioned before. Used by one thread at a time, so it holds no lock.
class KelPartFileStream final : public IKelUploadStream {
 public:
  KelPartFileStream(IKelUploadStream* source, int64_t start, int64_t length);

  // Returns 0; the source is opened by its owner.
  int Open() override;
  // Does nothing; the source is closed by its owner.
  void Close() override;
  // Reads up to `count` bytes of the part at the current position. Returns the number read and
  // advances the position by exactly that number (a short read of the source never skips
  // bytes), 0 at the end of the part, -1 without a source or for a negative count, or the
  // source's negative value when its Seek or Read fails; a failed read leaves the position.
  int64_t Read(void* buffer, int64_t count) override;
  // Moves to `position` (0 to the part's length, both included). Returns it, -1 without a
  // source or outside that range, or the source's negative value when its Seek fails; the
  // position is left unchanged on failure.
  int64_t Seek(int64_t position) override;
  // The part's length.
  int64_t GetSize() override;
  // The source's error taken after a failed seek of the source, 0 when none.
  int64_t GetLastError() override;

 private:
  int64_t start_;
  int64_t length_;
  int64_t position_ = 0;
  int64_t lastError_ = 0;
  IKelUploadStream* source_;
};

}  // namespace kel_upload
