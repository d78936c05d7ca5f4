// Whole files as test data: read back, and compared by digest.
#pragma once

#include <string>

namespace orvelle::test {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Lower-case hex SHA-256 of the file's bytes, read in blocks; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);

}  // namespace orvelle::test
