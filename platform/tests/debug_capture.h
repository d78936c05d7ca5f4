// Captures debug output for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>

#include "orvelle/debug_output.h"

// Registers itself as the debug output sink on construction and appends what arrives until
// destruction; a mutex guards the text.
class debug_capture final {
 public:
  debug_capture() { OrvelleSetDebugOutputSink(&debug_capture::sink, this); }
  // Clears the sink without restoring an earlier one, so captures must not overlap.
  ~debug_capture() { OrvelleSetDebugOutputSink(nullptr, nullptr); }
  debug_capture(const debug_capture&) = delete;
  debug_capture& operator=(const debug_capture&) = delete;

  std::string text() {
    std::lock_guard<std::mutex> lock(m_);
    return text_;
  }

 private:
  static void sink(void* self, const char* utf8, uint32_t length) {
    auto* c = static_cast<debug_capture*>(self);
    std::lock_guard<std::mutex> lock(c->m_);
    c->text_.append(utf8, length);
  }
  std::mutex m_;
  std::string text_;
};
