// Small POSIX file helpers with durability: every change they make is on disk when they return.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace kelstore {

// A failed system call: the errno value as the code, and what was being done as the text.
class PosixError final : public std::system_error {
 public:
  PosixError(const std::string& context, int error_number)
      : std::system_error(error_number, std::generic_category(), context) {}
};

// Throws PosixError for errno with "what: path".
[[noreturn]] void ThrowPosix(const std::string& what, const std::string& path);

// Owns one file descriptor; closes it on destruction.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int Release();
  // Closes now; throws PosixError when close reports a failed write-back.
  void Close(const std::string& path);

 private:
  int fd_ = -1;
};

// fsyncs a folder, so that entries created, renamed or removed in it are durable.
void SyncFolder(const std::string& folder);

// Replaces folder/name with content: written to a temporary file, fsynced, renamed over the
// old file, and the folder fsynced. Readers see the old or the new content, never a mix.
void WriteFileAtomically(const std::string& folder, const std::string& name,
                         std::string_view content, int mode);

// Reads a whole small file. Returns false when it does not exist; throws on other errors.
bool ReadSmallFile(const std::string& path, std::string* content);

// Creates root/relative and every missing folder on the way (relative uses "/" and holds no
// "." or ".." segment), fsyncing each parent of a folder it creates. An existing non-folder on
// the way throws PosixError with ENOTDIR.
void MakeFolders(const std::string& root, std::string_view relative);

// Writes all of data at offset; throws PosixError on failure.
void WriteAllAt(int fd, const char* data, size_t size, int64_t offset, const std::string& path);

}  // namespace kelstore
