#include "orvelle/debug_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "orvelle/utf.h"

namespace {

std::mutex g_mutex;
OrvelleDebugOutputSink g_sink = nullptr;
void* g_context = nullptr;

bool stderr_enabled() {
  // The environment is read once, at the first text that finds no sink; later changes have no
  // effect.
  static const bool enabled = [] {
    const char* v = std::getenv("ORVELLE_DEBUG_OUTPUT");
    return v && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

void emit(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink) {
    const std::string copy(text);  // NUL-terminated for the sink
    g_sink(g_context, copy.c_str(), static_cast<uint32_t>(copy.size()));
    return;
  }
  if (!stderr_enabled() || text.empty()) return;
  // One message per line: a text without a line end gets one, in the same write, so that
  // lines from several threads do not interleave.
  std::string line(text);
  if (line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void OutputDebugStringA(const char* text) {
  if (!text) return;
  try {
    emit(text);
  } catch (...) {  // debug output never fails its caller
  }
}

void OutputDebugStringW(const char16_t* text) {
  if (!text) return;
  try {
    emit(orvelle::to_utf8(text));
  } catch (...) {
  }
}

void OrvelleSetDebugOutputSink(OrvelleDebugOutputSink sink, void* context) {
  // Waits for a running sink call, so the old context is out of use on return.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = sink;
  g_context = context;
}
