// Unguessable identifiers from the kernel's random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelstore {

// `length` characters of the URL-safe alphabet A-Z a-z 0-9 "-" "_", 6 random bits each, from
// getrandom(2). Throws PosixError when the kernel gives no randomness.
std::string RandomUrlSafeText(size_t length);

// Whether text has exactly `length` characters, all from the alphabet above.
bool IsUrlSafeText(std::string_view text, size_t length);

}  // namespace kelstore
