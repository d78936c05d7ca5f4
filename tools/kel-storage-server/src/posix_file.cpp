/*
 * Wraps POSIX file calls, turning failures into PosixError and keeping descriptors in UniqueFd so
 * that a throw still closes them. WriteFileAtomically ties the helpers together: WriteAllAt fills
 * a temporary file, Close reports late write errors, and SyncFolder makes the rename durable.
 * MakeFolders relies on SyncFolder in the same way for each folder it creates.
 */
#include "posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelstore {

void ThrowPosix(const std::string& what, const std::string& path) {
  throw PosixError(what + ": " + path, errno);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Close(const std::string& path) {
  // Gives up ownership first, so the destructor cannot close the same number again if this throws.
  const int fd = Release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) ThrowPosix("close", path);
}

void SyncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) ThrowPosix("open folder", folder);
  if (::fsync(fd.get()) != 0) ThrowPosix("fsync folder", folder);
}

void WriteAllAt(int fd, const char* data, size_t size, int64_t offset, const std::string& path) {
  while (size > 0) {
    // pwrite may write less than asked: if 4 of 10 bytes go out at offset 100, the next round
    // writes 6 at 104.
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowPosix("write", path);
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
}

void WriteFileAtomically(const std::string& folder, const std::string& name,
                         std::string_view content, int mode) {
  const std::string path = folder + "/" + name;
  // In the same folder, so that rename stays within one file system.
  const std::string temporary = path + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) ThrowPosix("create", temporary);
  WriteAllAt(fd.get(), content.data(), content.size(), 0, temporary);
  // Must precede the rename, or a crash could leave the final name pointing at incomplete data.
  if (::fsync(fd.get()) != 0) ThrowPosix("fsync", temporary);
  fd.Close(temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) ThrowPosix("rename", temporary);
  SyncFolder(folder);
}

bool ReadSmallFile(const std::string& path, std::string* content) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    ThrowPosix("open", path);
  }
  content->clear();
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowPosix("read", path);
    }
    if (n == 0) return true;
    content->append(buffer, static_cast<size_t>(n));
    // Exactly 1 MiB still passes; one byte more throws.
    if (content->size() > (1u << 20)) throw PosixError("oversized state file: " + path, EFBIG);
  }
}

void MakeFolders(const std::string& root, std::string_view relative) {
  std::string path = root;
  while (!relative.empty()) {
    // For "a/b" the first round makes root/a and leaves "b", the second makes root/a/b.
    const size_t slash = relative.find('/');
    const std::string parent = path;
    path += "/";
    path += relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (::mkdir(path.c_str(), 0755) == 0) {
      SyncFolder(parent);
      continue;
    }
    if (errno != EEXIST) ThrowPosix("create folder", path);
    struct stat info {};
    // stat follows symbolic links, so a link to a folder is accepted.
    if (::stat(path.c_str(), &info) != 0) ThrowPosix("stat", path);
    if (!S_ISDIR(info.st_mode)) throw PosixError("not a folder: " + path, ENOTDIR);
  }
}

}  // namespace kelstore
