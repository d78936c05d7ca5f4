/*
 * Draws random bytes from the kernel and maps each to one character of a 64-symbol alphabet; the
 * companion check tests length and alphabet only, not whether a text was ever issued.
 */
#include "secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "posix_file.h"

namespace kelstore {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string RandomUrlSafeText(size_t length) {
  std::vector<unsigned char> bytes(length);
  size_t filled = 0;
  while (filled < length) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from filled until the buffer is full.
    const ssize_t n = getrandom(bytes.data() + filled, length - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PosixError("getrandom", errno);
    }
    filled += static_cast<size_t>(n);
  }
  std::string text(length, '\0');
  // 64 symbols divide 256 evenly, so masking keeps every symbol equally likely.
  for (size_t i = 0; i < length; ++i) text[i] = kAlphabet[bytes[i] & 63];
  return text;
}

bool IsUrlSafeText(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kelstore
