#include "platform/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "orvelle/hresult.h"
#include "platform/posix_error.h"

namespace orvelle {

posix_file posix_file::open_for_read(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It has no effect
  // on regular files, the only kind kept.
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_posix_error(errno, path.c_str());
  posix_file file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_posix_error(errno, path.c_str());
  if (!S_ISREG(st.st_mode)) throw_hresult(E_INVALIDARG);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_posix_error(errno);
  return file;
}

posix_file::posix_file(posix_file&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

posix_file& posix_file::operator=(posix_file&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

posix_file::~posix_file() {
  close();
}

uint64_t posix_file::size() const {
  if (fd_ < 0) throw_posix_error(EBADF);
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw_posix_error(errno);
  return static_cast<uint64_t>(st.st_size);
}

size_t posix_file::read_at(uint64_t offset, uint8_t* into, size_t count) const {
  if (fd_ < 0) throw_posix_error(EBADF);
  constexpr uint64_t max_offset = INT64_MAX;
  if (count == 0 || offset >= max_offset) return 0;
  // Keep offset + count representable as off_t; the kernel also caps one read below 2 GiB.
  count = static_cast<size_t>(std::min<uint64_t>({count, max_offset - offset, 0x7FFFF000u}));
  for (;;) {
    const ssize_t n = ::pread(fd_, into, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw_posix_error(errno);
  }
}

void posix_file::close() noexcept {
  // The descriptor is gone after close even when it reports an error (Linux), so never retry.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace orvelle
