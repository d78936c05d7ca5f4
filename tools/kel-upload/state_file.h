#pragma once

// The resumable state of one upload, kept in a small key=value text file (the layout is in
// usageText()). saveState replaces the file atomically: a temporary file in the same folder is
// written and flushed to disk, renamed over the old one, and the folder is flushed, so a crash
// or kill -9 at any moment leaves either the old state or the new one, never a torn file.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kel_upload_tool {

struct UploadState {
  std::string file;      // full path of the source file
  int64_t size = -1;     // source size when the upload began (-1: unknown)
  int64_t mtimeNs = -1;  // source modification time, ns since 1970 (-1: unknown)
  // Which file the source is and when its inode last changed: an edit that puts the
  // modification time back (as timestamp-keeping copy tools do) still moves the status-change
  // time, and a file replaced by another has another inode. -1: unknown (an older state file).
  int64_t device = -1;
  int64_t inode = -1;
  int64_t ctimeNs = -1;
  std::string bucket;
  std::string object;
  std::vector<std::string> lbsUrls;  // as given with --lbs (empty: none)
  std::string tokenFile;             // --token-file path, never the token ("": none)
  std::string context;               // upload context reached ("": nothing stored yet)
  int64_t progress = 0;              // thousandths of the file the service holds
};

// A state file that cannot be read, parsed or written. what() is one line.
class StateError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The state saved in `path`; nothing when the file does not exist or is empty. Throws
// StateError when it cannot be read or is not a state file this tool wrote (unknown format,
// a line without '=', a bad escape or number, or file, bucket or object missing).
std::optional<UploadState> loadState(const std::string& path);

// One run's claim on a state file: an advisory lock (flock) on the file that `path` names, held
// from acquire() to the end of the run, so that a second run on the same file refuses at once
// instead of interleaving its saves with the first one's. The lock moves with the file:
// saveState takes it on the new file before the rename puts it in place.
class StateLock final {
 public:
  StateLock() = default;
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  // Locks the file at `path`, creating it empty when it does not exist (created() tells).
  // Throws StateError when it cannot be opened or created, or when another run holds it.
  void acquire(const std::string& path);
  bool held() const { return fd_ >= 0; }
  // True when acquire() made the file; it is empty until the first save.
  bool created() const { return created_; }
  // Takes over `fd` (locked already) as the file now at the path; the old one is let go.
  void replace(int fd);
  // Lets the file go (also done by the destructor).
  void release();

 private:
  int fd_ = -1;
  bool created_ = false;
};

// Replaces `path` with `state`, atomically (see above). Throws StateError on any failure, in
// which case `path` is left as it was and no temporary file remains. With `lock` (held on
// `path`), the new file is locked before it replaces the old one and the lock moves to it.
void saveState(const std::string& path, const UploadState& state, StateLock* lock = nullptr);

// The file's text, and its parse; exposed for tests.
std::string formatState(const UploadState& state);
UploadState parseState(const std::string& text);

}  // namespace kel_upload_tool
