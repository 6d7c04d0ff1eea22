/*
 * Supplies wall time, steady time and one-shot timers in two forms: one backed by the system
 * clocks and the process's timer service, the other moved by hand. The fake keeps both times and
 * its timer map under one mutex. Its Schedule only stores a timer; Advance moves the times, then
 * runs what has come due on the calling thread.
 */
#include "core/base/clock.h"

namespace zarn::base {
namespace {

class RealClock final : public Clock {
 public:
  int64_t NowMillis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  TimePoint Now() const override { return SteadyClock::now(); }
  TimerId Schedule(TimePoint at, std::function<void()> fn) const override {
    return TimerService::Instance().Schedule(at, std::move(fn));
  }
  bool Cancel(TimerId id) const override { return TimerService::Instance().Cancel(id); }
};

}  // namespace

Clock::~Clock() = default;

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never destroyed: used until exit
  return *clock;
}

// Steady time starts at the real steady now, so fake deadlines compare
// sensibly with ones taken from the real clock.
FakeClock::FakeClock(int64_t unix_ms) : unix_ms_(unix_ms), steady_(SteadyClock::now()) {}

int64_t FakeClock::NowMillis() const {
  MutexLock lock(mu_);
  return unix_ms_;
}

TimePoint FakeClock::Now() const {
  MutexLock lock(mu_);
  return steady_;
}

Clock::TimerId FakeClock::Schedule(TimePoint at, std::function<void()> fn) const {
  MutexLock lock(mu_);
  TimerId id = next_++;
  timers_.emplace(id, Timer{at, std::move(fn)});
  return id;
}

bool FakeClock::Cancel(TimerId id) const {
  MutexLock lock(mu_);
  // An id missing from the map has run, is running or was cancelled before. A callback that
  // cancels its own timer must not wait here, as it would wait for itself.
  if (timers_.erase(id) > 0) return true;
  while (running_ == id && runner_ != std::this_thread::get_id()) ran_.Wait(mu_);
  return false;
}

size_t FakeClock::PendingTimers() const {
  MutexLock lock(mu_);
  return timers_.size();
}

void FakeClock::Advance(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  mu_.Lock();
  unix_ms_ += d.count();
  steady_ += d;
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The strict comparison keeps the lowest id among equal times: ids 1, 2, 3 due at 10, 5, 5
      // run as 2, 3, 1.
      if (it->second.at <= steady_ && (due == timers_.end() || it->second.at < due->second.at)) due = it;
    }
    if (due == timers_.end()) break;
    std::function<void()> fn = std::move(due->second.fn);
    running_ = due->first;
    runner_ = std::this_thread::get_id();
    timers_.erase(due);
    // Released so that fn can use this clock; a timer it adds that is already due runs in this
    // same Advance.
    mu_.Unlock();
    fn();
    mu_.Lock();
    running_ = 0;
    ran_.Broadcast();
  }
  mu_.Unlock();
}

void FakeClock::SetMillis(int64_t unix_ms) {
  MutexLock lock(mu_);
  unix_ms_ = unix_ms;
}

}  // namespace zarn::base
