#include "fingerprint_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace melody_fingerprint {
namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw OutputFileError("cannot write " + path + ": " + std::strerror(error));
}

// False with errno set when not all could be written.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The path a write to `path` lands on: symbolic links followed, also one that names a file not
// made yet (replacing the link itself would remove a path that is not ours).
std::string finalTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link {};
    if (::lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return target;
    char named[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), named, sizeof named);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof named)) fail(path, n < 0 ? errno : ENAMETOOLONG);
    std::string next(named, static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    if (next.front() != '/' && slash != std::string::npos)
      next = target.substr(0, slash + 1) + next;
    target = std::move(next);
  }
  fail(path, ELOOP);
}

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void writeFingerprintFile(const std::string& path, const uint8_t* data, size_t size) {
  const std::string target = finalTarget(path);
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) fail(path, EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    // Not ours to replace: write into it as it is.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) fail(path, errno);
    const bool written = writeAll(fd, data, size);
    const int error = errno;
    if (::close(fd) != 0 && written) fail(path, errno);
    if (!written) fail(path, error);
    return;
  }

  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = (slash == std::string::npos ? std::string() : folder) + "." + base + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  // The file that replaces keeps the mode of the one it replaces; a new one gets the usual.
  const mode_t mode = exists ? (existing.st_mode & 07777) : newFileMode();
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data, size) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    fail(path, error);
  }
}

}  // namespace melody_fingerprint
