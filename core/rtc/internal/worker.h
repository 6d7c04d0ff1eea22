// One thread of our own that runs jobs in order: work that must not run on
// a GStreamer thread (stopping the pipeline deadlocks inside a webrtcbin
// callback).
//
// Thread-safe. Post never waits; Stop runs what is queued, then joins (not
// from a job).
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "core/base/mutex.h"

namespace zarn::rtc::internal {

class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // False once stopping.
  bool Post(std::function<void()> job) {
    base::MutexLock lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    cv_.Signal();
    return true;
  }

  void Stop() {
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
      cv_.Signal();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    base::MutexLock lock(mu_);
    for (;;) {
      while (jobs_.empty() && !stopping_) cv_.Wait(mu_);
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      mu_.Unlock();
      job();
      mu_.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ ZARN_GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> jobs_ ZARN_GUARDED_BY(mu_);
  std::jthread thread_;  // last: starts after the fields above exist
};

}  // namespace zarn::rtc::internal
