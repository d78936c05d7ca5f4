// posix_file: an open regular file read at 64-bit offsets, the one place that touches file
// descriptors for the storage classes.
//
// open_for_read refuses what a byte stream cannot be read from: a folder, a device, a pipe or
// a socket fail with E_INVALIDARG (a pipe is opened without waiting for a writer, so the check
// cannot hang). Errors are raised as hresult_error through the POSIX translation
// (platform/posix_error.h). Reads use pread, so one file may be read from several threads; the
// object itself is not guarded (whoever owns it keeps it alive while reads run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvelle {

class posix_file final {
 public:
  // Opens the regular file at `path` (bytes as given to the file system) for reading.
  static posix_file open_for_read(const std::string& path);

  posix_file() noexcept = default;
  posix_file(posix_file&& other) noexcept;
  posix_file& operator=(posix_file&& other) noexcept;
  posix_file(const posix_file&) = delete;
  posix_file& operator=(const posix_file&) = delete;
  ~posix_file();

  bool is_open() const noexcept { return fd_ >= 0; }
  // The file's size now (it may have changed since it was opened).
  uint64_t size() const;
  // Reads up to `count` bytes at `offset` into `into` with one successful pread (retried when
  // interrupted) and returns how many it got: 0 at or past the end, and for offsets beyond
  // INT64_MAX. A regular file gives fewer than asked for only at its end.
  size_t read_at(uint64_t offset, uint8_t* into, size_t count) const;
  // Closes the descriptor; the object is then not open. Safe to repeat.
  void close() noexcept;

 private:
  explicit posix_file(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvelle
