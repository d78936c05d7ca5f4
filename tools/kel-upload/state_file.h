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

// Replaces `path` with `state`, atomically (see above). Throws StateError on any failure, in
// which case `path` is left as it was and no temporary file remains.
void saveState(const std::string& path, const UploadState& state);

// The file's text, and its parse; exposed for tests.
std::string formatState(const UploadState& state);
UploadState parseState(const std::string& text);

}  // namespace kel_upload_tool
