/*
 * Registers one object as the process-wide debug sink and keeps, under a mutex, the latest text
 * that starts with "HTTP " for a later failure message.
 */
#include "debug_tap.h"

#include <unistd.h>

#include "orvelle/debug_output.h"

namespace kel_upload_tool {

DebugTap::DebugTap(bool echo) : echo_(echo) {
  OrvelleSetDebugOutputSink(&DebugTap::Receive, this);
}

DebugTap::~DebugTap() {
  OrvelleSetDebugOutputSink(nullptr, nullptr);
}

void DebugTap::Receive(void* context, const char* utf8, uint32_t length) {
  auto* self = static_cast<DebugTap*>(context);
  std::string text(utf8, length);
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (self->echo_ && text.size() > 1) (void)!::write(STDERR_FILENO, text.data(), text.size());
  // The step above made sure that non-empty text ends in a newline, so pop_back removes just that.
  if (text.rfind("HTTP ", 0) == 0) {
    text.pop_back();
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->lastTransport_ = std::move(text);
  }
}

std::string DebugTap::lastTransportReport() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return lastTransport_;
}

}  // namespace kel_upload_tool
