/*
 * Maps positions within the part to positions in the source by adding start_. Read and Seek both
 * move the source first and change position_ only once the source has succeeded.
 */
#include "KelPartFileStream.h"

namespace kel_upload {

KelPartFileStream::KelPartFileStream(IKelUploadStream* source, int64_t start, int64_t length)
    : start_(start), length_(length), source_(source) {}

int KelPartFileStream::Open() {
  return 0;
}

void KelPartFileStream::Close() {}

int64_t KelPartFileStream::Read(void* buffer, int64_t count) {
  if (source_ == nullptr || count < 0) return -1;
  if (position_ >= length_) return 0;
  int64_t n = count;
  // With length_ 10 and position_ 8, a count of 4 is cut to 2, so bytes after the part are never
  // returned. Comparing with the remainder avoids a sum that a huge count could overflow.
  if (count > length_ - position_) n = length_ - position_;
  const int64_t sought = source_->Seek(start_ + position_);
  if (sought < 0) {
    lastError_ = source_->GetLastError();
    return sought;
  }
  const int64_t result = source_->Read(buffer, n);
  if (result < 0) return result;
  // Advance by what arrived, not by what was asked: the next read continues right after it.
  position_ += result < n ? result : n;
  return result;
}

int64_t KelPartFileStream::Seek(int64_t position) {
  if (source_ == nullptr || position < 0 || position > length_) return -1;
  const int64_t sought = source_->Seek(start_ + position);
  if (sought < 0) {
    lastError_ = source_->GetLastError();
    return sought;
  }
  position_ = position;
  return position;
}

int64_t KelPartFileStream::GetSize() {
  return length_;
}

int64_t KelPartFileStream::GetLastError() {
  return lastError_;
}

}  // namespace kel_upload
