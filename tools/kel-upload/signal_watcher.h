#pragma once

// SIGINT and SIGTERM, taken on a thread of their own instead of in a handler, so that what a
// signal sets off (cancelling the upload) may lock, allocate and call into the library.
//
// blockStopSignals() must run on the main thread before any other thread exists, so that
// every thread inherits the mask and the signals reach only the watcher.

#include <functional>
#include <thread>

namespace kel_upload_tool {

// Blocks SIGINT and SIGTERM on the calling thread (and in the threads it starts later).
void blockStopSignals();

class SignalWatcher final {
 public:
  // `onSignal` runs on the watcher thread with the signal number and how many stop signals
  // arrived so far (1 for the first). Raises std::system_error when the descriptors or the
  // thread cannot be had.
  explicit SignalWatcher(std::function<void(int signal, int count)> onSignal);
  // Stops the watcher thread and waits for it; it wakes at once (no polling interval), unless
  // `onSignal` is still running.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void run();

  std::function<void(int, int)> onSignal_;
  int signals_ = -1;    // signalfd of SIGINT and SIGTERM
  int stopEvent_ = -1;  // eventfd the destructor writes
  std::thread thread_;
};

}  // namespace kel_upload_tool
