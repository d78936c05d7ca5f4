#include "signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kel_upload_tool {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int, int)> onSignal)
    : onSignal_(std::move(onSignal)) {
  const sigset_t set = stopSignals();
  signals_ = checked(::signalfd(-1, &set, SFD_CLOEXEC), "signalfd");
  try {
    stopEvent_ = checked(::eventfd(0, EFD_CLOEXEC), "eventfd");
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    ::close(signals_);
    if (stopEvent_ >= 0) ::close(stopEvent_);
    throw;
  }
}

SignalWatcher::~SignalWatcher() {
  const uint64_t one = 1;
  (void)!::write(stopEvent_, &one, sizeof one);
  thread_.join();
  ::close(signals_);
  ::close(stopEvent_);
}

void SignalWatcher::run() {
  // Both descriptors are waited on without a time-out: a signal wakes the thread through the
  // signalfd, the destructor through the event, so neither waits for a polling tick.
  int count = 0;
  for (;;) {
    pollfd fds[2] = {{signals_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    onSignal_(static_cast<int>(info.ssi_signo), ++count);
  }
}

}  // namespace kel_upload_tool
