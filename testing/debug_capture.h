// Collects the process's debug output (OrvelleSetDebugOutputSink) for the lifetime of the object.
// One at a time: it takes the process's only sink and gives it up when it goes. The sink may be
// called on any thread; text() may be called meanwhile.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "orvelle/debug_output.h"

namespace orvelle::test {

class DebugCapture final {
 public:
  DebugCapture() { OrvelleSetDebugOutputSink(&DebugCapture::Sink, this); }
  ~DebugCapture() { OrvelleSetDebugOutputSink(nullptr, nullptr); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // Everything written so far.
  std::string text() {
    std::lock_guard<std::mutex> hold(m_);
    return text_;
  }

 private:
  static void Sink(void* self, const char* utf8, uint32_t length) {
    auto* capture = static_cast<DebugCapture*>(self);
    std::lock_guard<std::mutex> hold(capture->m_);
    capture->text_.append(utf8, length);
  }
  std::mutex m_;
  std::string text_;
};

}  // namespace orvelle::test
