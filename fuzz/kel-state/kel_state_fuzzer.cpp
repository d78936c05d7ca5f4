// Feeds text to kel-upload's state file parser. A parse either fails with StateError or gives a
// state whose saved text parses back to the same state: what the tool writes after a resume is
// what it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "state_file.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kel_upload_tool::UploadState state;
  try {
    state = kel_upload_tool::parseState(text);
  } catch (const kel_upload_tool::StateError& error) {
    Check(error.what()[0] != '\0');
    return 0;
  }
  Check(!state.file.empty() && !state.bucket.empty() && !state.object.empty());
  for (const std::string& url : state.lbsUrls) {
    Check(!url.empty() && url.find(',') == std::string::npos);
  }
  // Any other exception escapes and ends the run as a crash.
  const std::string saved = kel_upload_tool::formatState(state);
  const kel_upload_tool::UploadState again = kel_upload_tool::parseState(saved);
  Check(kel_upload_tool::formatState(again) == saved);
  Check(again.file == state.file && again.bucket == state.bucket && again.object == state.object &&
        again.context == state.context && again.tokenFile == state.tokenFile &&
        again.lbsUrls == state.lbsUrls && again.size == state.size &&
        again.mtimeNs == state.mtimeNs && again.device == state.device &&
        again.inode == state.inode && again.ctimeNs == state.ctimeNs &&
        again.progress == state.progress);
  // The saved text is lines of key=value; no value spills onto a line of its own.
  for (size_t start = 0; start < saved.size();) {
    const size_t end = saved.find('\n', start);
    Check(end != std::string::npos);
    const std::string row = saved.substr(start, end - start);
    Check(row[0] == '#' || row.find('=') != std::string::npos);
    Check(row.find('\r') == std::string::npos);
    start = end + 1;
  }
  return 0;
}
