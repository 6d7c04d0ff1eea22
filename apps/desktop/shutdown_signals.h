// The system's request to end (a log-out, a service stop, Ctrl-C) runs the
// background's stop action, like a tray framework's shutdown would.
//
//   blockShutdownSignals();          // first thing in main, before any thread
//   ShutdownSignals signals(stop);   // stop runs on the watcher's task
//
// Thread contract: construct and destroy on one thread; the watcher task is
// joined by the destructor.
#pragma once

#include <functional>
#include <thread>

namespace zarn::desktop {

// Keeps SIGTERM, SIGINT and SIGHUP for ShutdownSignals; every thread made
// afterwards inherits the mask. No-op on Windows.
void blockShutdownSignals();

class ShutdownSignals {
 public:
  explicit ShutdownSignals(std::function<void()> stop);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  int signals_ = -1;
  int wake_ = -1;
  std::jthread watcher_;
};

}  // namespace zarn::desktop
