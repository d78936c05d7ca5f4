#pragma once

// Writing the fingerprint bytes to the file that -o names, without ever destroying what was
// there unless the new fingerprint is complete.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace melody_fingerprint {

// A file that could not be written. what() is one line naming the path.
class OutputFileError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `size` bytes to `path`. A regular file (or a path that does not exist yet) is written
// to a new temporary file in the same folder and renamed over `path` only once all of it is on
// disk, so a failure leaves the old file as it was; a symbolic link is followed, and the file
// it names is replaced. Anything else (a device, a FIFO) is written in place: opened without
// being created or truncated, and never removed. Throws OutputFileError on failure, after
// removing the temporary file it made.
void writeFingerprintFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace melody_fingerprint
