/*
 * Maps an errno value to an HRESULT through one switch, which throw_posix_error then raises. Only
 * ENOENT looks at the path: it runs a stat on the parent folder after the failure, so the answer
 * reflects the file system at that later moment. The error number is passed by value, so that stat
 * may overwrite errno harmlessly.
 */
#include "platform/posix_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace orvelle {

namespace {

// True when the folder that would hold `path` exists as a folder.
bool parent_folder_exists(const char* path) noexcept try {
  const std::string p(path);
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return true;  // relative to the working folder, which exists
  // For "/a.txt" the slash is at 0 and substr would give an empty path, which stat rejects;
  // "/data/a.txt" gives "/data".
  const std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts. Any stat failure, denied access
  // included, counts as no folder.
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
} catch (...) {
  return true;  // out of memory: report the plainer cause
}

}  // namespace

HRESULT hresult_from_errno(int error_number, const char* path) noexcept {
  switch (error_number) {
    case 0:
      return E_FAIL;  // a failure without a cause must still read as a failure
    case ENOENT:
      // Without a path the folder cannot be checked, and the file code is used.
      return HRESULT_FROM_WIN32(path && !parent_folder_exists(path) ? ERROR_PATH_NOT_FOUND
                                                                    : ERROR_FILE_NOT_FOUND);
    // A file stands where a folder is needed, as in "/data/a.txt/b" when a.txt is a regular file.
    case ENOTDIR:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
      return E_ACCESSDENIED;
    case EISDIR:
    case EINVAL:
    case EFAULT:
      return E_INVALIDARG;
    case ENAMETOOLONG:
      return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    case ELOOP:
      return HRESULT_FROM_WIN32(ERROR_CANT_RESOLVE_FILENAME);
    case EMFILE:
    case ENFILE:
      return HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
    case ENOMEM:
      return E_OUTOFMEMORY;
    // posix_file also passes EBADF itself when it is used while not open.
    case EBADF:
      return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    case EROFS:
      return HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT);
    case ETXTBSY:
    case EBUSY:
      return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    // EWOULDBLOCK has the same value on Linux, so a separate case for it would not compile.
    case EAGAIN:
      return HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);
    case ENXIO:
    case ENODEV:
      return HRESULT_FROM_WIN32(ERROR_DEV_NOT_EXIST);
    case EEXIST:
      return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    case ENOTEMPTY:
      return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);
    case ENOSPC:
    case EDQUOT:
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case EFBIG:
    case EOVERFLOW:
      return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    case ESTALE:
      return HRESULT_FROM_WIN32(ERROR_OPLOCK_HANDLE_CLOSED);
    case EIO:
      return HRESULT_FROM_WIN32(ERROR_IO_DEVICE);
    case ETIMEDOUT:
      return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    case ENOSYS:
    case EOPNOTSUPP:
      return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    case ECANCELED:
      return E_CANCELLED;
    default:
      return E_FAIL;
  }
}

void throw_posix_error(int error_number, const char* path) {
  // Declared noreturn, so throw_hresult must throw for every code it is given here.
  throw_hresult(hresult_from_errno(error_number, path));
}

}  // namespace orvelle
