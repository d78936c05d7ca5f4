#include "state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

namespace kel_upload_tool {
namespace {

constexpr const char* kFormat = "1";

// Encodes control bytes and '%' as two hex digits, so a newline becomes %0A and a value cannot
// start a new line. '%' itself has to be escaped for unescape to reverse this exactly.
std::string escape(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : value) {
    if (c < 0x20 || c == 0x7F || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string unescape(const std::string& value, size_t line) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // Both digits must lie inside the value: "%4" has size 2, so the test 0 + 2 < 2 fails and the
    // escape is refused. hexDigit is not asked for the second digit unless the first was good.
    const int hi = i + 2 < value.size() ? hexDigit(value[i + 1]) : -1;
    const int lo = hi >= 0 ? hexDigit(value[i + 2]) : -1;
    if (lo < 0) throw StateError("bad escape on line " + std::to_string(line));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

int64_t number(const std::string& key, const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed, so "12a" is refused, as is a value beyond 64 bits. A leading
  // minus is accepted, which -1 for unknown needs.
  if (text.empty() || ec != std::errc() || stop != end)
    throw StateError("'" + key + "' is not a number");
  return value;
}

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
// interrupted by a signal is repeated.
void writeAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StateError(systemError("cannot write", path));
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string formatState(const UploadState& state) {
  std::string lbs;
  for (const std::string& url : state.lbsUrls) lbs += (lbs.empty() ? "" : ",") + url;
  std::string text = "# kel-upload state; a later kel-upload --state with this file resumes\n";
  text += std::string("format=") + kFormat + "\n";
  text += "file=" + escape(state.file) + "\n";
  text += "size=" + std::to_string(state.size) + "\n";
  text += "mtime_ns=" + std::to_string(state.mtimeNs) + "\n";
  text += "device=" + std::to_string(state.device) + "\n";
  text += "inode=" + std::to_string(state.inode) + "\n";
  text += "ctime_ns=" + std::to_string(state.ctimeNs) + "\n";
  text += "bucket=" + escape(state.bucket) + "\n";
  text += "object=" + escape(state.object) + "\n";
  text += "lbs=" + escape(lbs) + "\n";
  text += "token_file=" + escape(state.tokenFile) + "\n";
  text += "context=" + escape(state.context) + "\n";
  text += "progress=" + std::to_string(state.progress) + "\n";
  return text;
}

UploadState parseState(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  for (size_t line = 1; start < text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string row = text.substr(start, end - start);
    start = end + 1;
    if (row.empty() || row[0] == '#') continue;
    const size_t eq = row.find('=');
    if (eq == std::string::npos || eq == 0)
      throw StateError("line " + std::to_string(line) + " is not key=value");
    values[row.substr(0, eq)] = unescape(row.substr(eq + 1), line);
  }
  if (values["format"] != kFormat)
    throw StateError("not a kel-upload state file of format " + std::string(kFormat));
  UploadState state;
  state.file = values["file"];
  state.bucket = values["bucket"];
  state.object = values["object"];
  if (state.file.empty() || state.bucket.empty() || state.object.empty())
    throw StateError("file, bucket or object missing");
  if (values.count("size")) state.size = number("size", values["size"]);
  if (values.count("mtime_ns")) state.mtimeNs = number("mtime_ns", values["mtime_ns"]);
  if (values.count("device")) state.device = number("device", values["device"]);
  if (values.count("inode")) state.inode = number("inode", values["inode"]);
  if (values.count("ctime_ns")) state.ctimeNs = number("ctime_ns", values["ctime_ns"]);
  if (values.count("progress")) state.progress = number("progress", values["progress"]);
  const std::string& lbs = values["lbs"];
  for (size_t from = 0; from < lbs.size();) {
    size_t comma = lbs.find(',', from);
    if (comma == std::string::npos) comma = lbs.size();
    if (comma > from) state.lbsUrls.push_back(lbs.substr(from, comma - from));
    from = comma + 1;
  }
  state.tokenFile = values["token_file"];
  state.context = values["context"];
  return state;
}

std::optional<UploadState> loadState(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw StateError(systemError("cannot open", path));
  }
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string message = systemError("cannot read", path);
      ::close(fd);
      throw StateError(message);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Stops at 1 MiB, so a wrong path, such as that of the large source file, is not read into
    // memory whole.
    if (text.size() > (1u << 20)) {
      ::close(fd);
      throw StateError(path + " is too large to be a state file");
    }
  }
  ::close(fd);
  if (text.empty()) return std::nullopt;
  try {
    return parseState(text);
  } catch (const StateError& error) {
    // parseState does not know the path, so it is put in front of its message here.
    throw StateError(path + ": " + error.what());
  }
}

StateLock::~StateLock() {
  release();
}

void StateLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void StateLock::replace(int fd) {
  release();
  fd_ = fd;
}

void StateLock::acquire(const std::string& path) {
  release();
  created_ = false;
  // The file may be replaced between the open and the lock (the run that holds it saves by
  // rename); a lock on a file no longer at the path is worth nothing, so try again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool made = true;
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) throw StateError(systemError(made ? "cannot create" : "cannot open", path));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK)
        throw StateError(path + " is in use by another kel-upload; wait for it to end");
      errno = error;
      throw StateError(systemError("cannot lock", path));
    }
    struct stat locked {};
    struct stat current {};
    if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &current) == 0 &&
        locked.st_dev == current.st_dev && locked.st_ino == current.st_ino) {
      fd_ = fd;
      created_ = made;
      return;
    }
    ::close(fd);
  }
  throw StateError(path + " keeps being replaced; is another kel-upload using it?");
}

void saveState(const std::string& path, const UploadState& state, StateLock* lock) {
  const std::string folder = folderOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = (folder == "/" ? "" : folder) + "/." + base + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw StateError(systemError("cannot create a file beside", path));
  try {
    writeAll(fd, formatState(state), temp);
    if (::fsync(fd) != 0) throw StateError(systemError("cannot flush", temp));
    // Uncontended: nobody else knows this file yet.
    if (lock != nullptr && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
      throw StateError(systemError("cannot lock", temp));
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string message = systemError("cannot replace", path);
    ::close(fd);
    ::unlink(temp.c_str());
    throw StateError(message);
  }
  // The descriptor was only written through; its data is on disk (fsync above), so closing it
  // cannot lose anything.
  if (lock != nullptr) {
    lock->replace(fd);
  } else {
    ::close(fd);
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw StateError(systemError("cannot open the folder", folder));
  const int synced = ::fsync(dir);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  if (synced != 0) throw StateError(systemError("cannot flush the folder", folder));
}

}  // namespace kel_upload_tool
