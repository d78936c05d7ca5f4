#include "signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace kel_upload_tool {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int, int)> onSignal)
    : onSignal_(std::move(onSignal)), thread_([this] { run(); }) {}

SignalWatcher::~SignalWatcher() {
  stop_ = true;
  thread_.join();
}

void SignalWatcher::run() {
  const sigset_t set = stopSignals();
  // A short wait in a loop rather than an endless sigwait: the destructor only has to set the
  // flag, and no signal of the process is spent on waking this thread.
  const timespec tick{0, 100 * 1000 * 1000};
  int count = 0;
  while (!stop_) {
    const int signal = sigtimedwait(&set, nullptr, &tick);
    if (signal < 0) continue;  // EAGAIN after the tick, or EINTR
    onSignal_(signal, ++count);
  }
}

}  // namespace kel_upload_tool
