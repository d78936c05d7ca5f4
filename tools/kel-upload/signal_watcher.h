#pragma once

// SIGINT and SIGTERM, taken on a thread of their own instead of in a handler, so that what a
// signal sets off (cancelling the upload) may lock, allocate and call into the library.
//
// blockStopSignals() must run on the main thread before any other thread exists, so that
// every thread inherits the mask and the signals reach only the watcher.

#include <atomic>
#include <functional>
#include <thread>

namespace kel_upload_tool {

// Blocks SIGINT and SIGTERM on the calling thread (and in the threads it starts later).
void blockStopSignals();

class SignalWatcher final {
 public:
  // `onSignal` runs on the watcher thread with the signal number and how many stop signals
  // arrived so far (1 for the first).
  explicit SignalWatcher(std::function<void(int signal, int count)> onSignal);
  // Stops the watcher thread and waits for it (within about 100 ms).
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void run();

  std::function<void(int, int)> onSignal_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kel_upload_tool
