// The door every user callback of one peer connection (and its channels)
// passes through: once shut, no callback starts, and ShutAndWait also waits
// for those already running.
//
// Thread-safe. ShutAndWait must not be called from inside a callback.
#pragma once

#include <utility>

#include "core/base/mutex.h"

namespace zarn::rtc::internal {

class CallbackGate {
 public:
  // Runs fn unless the gate is shut; exceptions stop here (the caller is C).
  template <class F>
  bool Run(F&& fn) {
    if (!Enter()) return false;
    try {
      std::forward<F>(fn)();
    } catch (...) {
    }
    Leave();
    return true;
  }

  void Shut() {
    base::MutexLock lock(mu_);
    shut_ = true;
  }

  void ShutAndWait() {
    base::MutexLock lock(mu_);
    shut_ = true;
    while (running_ > 0) idle_.Wait(mu_);
  }

  bool IsShut() {
    base::MutexLock lock(mu_);
    return shut_;
  }

 private:
  bool Enter() {
    base::MutexLock lock(mu_);
    if (shut_) return false;
    ++running_;
    return true;
  }
  void Leave() {
    base::MutexLock lock(mu_);
    if (--running_ == 0) idle_.Broadcast();
  }

  base::Mutex mu_;
  base::CondVar idle_;
  bool shut_ ZARN_GUARDED_BY(mu_) = false;
  int running_ ZARN_GUARDED_BY(mu_) = 0;
};

}  // namespace zarn::rtc::internal
