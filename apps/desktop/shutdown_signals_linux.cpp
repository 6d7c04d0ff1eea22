#include "apps/desktop/shutdown_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zarn::desktop {
namespace {

// Libraries can start threads before main blocks the signals (GLib and
// WebKit do); a signal that lands on one of them must still reach the
// watcher instead of ending the process.
std::atomic<int> gKick{-1};

void kick(int) {
  int fd = gKick.load();
  if (fd >= 0) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockShutdownSignals() {
  sigset_t set = shutdownSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = kick;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

ShutdownSignals::ShutdownSignals(std::function<void()> stop) {
  sigset_t set = shutdownSet();
  signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  kicked_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signals_ < 0 || wake_ < 0 || kicked_ < 0) return;  // then the default actions stay out of reach: stop by the pipe
  gKick.store(kicked_);
  watcher_ = std::jthread([this, stop = std::move(stop)] {
    for (;;) {
      pollfd p[3] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}, {kicked_, POLLIN, 0}};
      int rc = ::poll(p, 3, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (p[1].revents & POLLIN) != 0) return;
      signalfd_siginfo info{};
      uint64_t count = 0;
      if ((p[0].revents & POLLIN) != 0 && ::read(signals_, &info, sizeof info) == sizeof info) stop();
      if ((p[2].revents & POLLIN) != 0 && ::read(kicked_, &count, sizeof count) == sizeof count) stop();
    }
  });
}

ShutdownSignals::~ShutdownSignals() {
  gKick.store(-1);
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (watcher_.joinable()) watcher_.join();
  if (signals_ >= 0) ::close(signals_);
  if (wake_ >= 0) ::close(wake_);
  // kicked_ stays open: a handler running right now may still write to it.
}

}  // namespace zarn::desktop
