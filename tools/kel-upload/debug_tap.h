#pragma once

// The libraries' debug output as kel-upload receives it: passed on to standard error with -v
// (one message per line), and the transport's last report kept, so that a connection failure
// can be told with the reason the HTTP layer gave ("Couldn't connect to server", a time-out).

#include <mutex>
#include <string>

namespace kel_upload_tool {

class DebugTap final {
 public:
  // Installs itself as the process's debug output sink; `echo` writes every text to stderr.
  explicit DebugTap(bool echo);
  // Restores the default output; returns once no text is being delivered to this object.
  ~DebugTap();
  DebugTap(const DebugTap&) = delete;
  DebugTap& operator=(const DebugTap&) = delete;

  // The last report of the HTTP transport ("HTTP GET http://h:1: Couldn't connect ..."),
  // without its line end; "" when none came.
  std::string lastTransportReport() const;

 private:
  static void Receive(void* context, const char* utf8, uint32_t length);

  const bool echo_;
  mutable std::mutex mutex_;
  std::string lastTransport_;  // guarded by mutex_
};

}  // namespace kel_upload_tool
