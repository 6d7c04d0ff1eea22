/*
 * Turns blocked termination signals into something a thread can wait for: one poll loop watches a
 * signalfd and an eventfd, and calls the stop action once for each signal record it reads. The
 * signals must already be blocked, because an unblocked one would take its default action instead
 * of staying queued for the signalfd.
 */
#include "apps/desktop/shutdown_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::desktop {
namespace {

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
}

ShutdownSignals::ShutdownSignals(std::function<void()> stop) {
  sigset_t set = shutdownSet();
  signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signals_ < 0 || wake_ < 0) return;  // then the default actions stay out of reach: stop by the pipe
  watcher_ = std::jthread([this, stop = std::move(stop)] {
    for (;;) {
      pollfd p[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (p[1].revents & POLLIN) != 0) return;
      signalfd_siginfo info{};
      if (::read(signals_, &info, sizeof info) == sizeof info) stop();
    }
  });
}

// The eventfd write ends the endless poll, the join makes sure the loop uses neither descriptor
// any longer, and only then are both closed.
ShutdownSignals::~ShutdownSignals() {
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (watcher_.joinable()) watcher_.join();
  if (signals_ >= 0) ::close(signals_);
  if (wake_ >= 0) ::close(wake_);
}

}  // namespace zarn::desktop
