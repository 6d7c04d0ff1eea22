// Time, injectable: wall time as Unix milliseconds, steady time for
// deadlines and timers that fire at a steady time. Components take a
// `const Clock&` and hand it to WithTimeout/WithDeadline and Select, so that
// tests drive time with a FakeClock instead of sleeping.
//
//   base::FakeClock clock;                // starts at 1'700'000'000'000 ms
//   auto [ctx, cancel] = base::WithTimeout(parent, 30s, clock);
//   clock.Advance(std::chrono::seconds(31));  // ctx has ended
//
// Thread-safe. No errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include "core/base/event.h"
#include "core/base/mutex.h"

namespace zarn::base {

class Clock {
 public:
  virtual ~Clock();
  // Unix time in milliseconds.
  virtual int64_t NowMillis() const = 0;
  // Steady time; never goes back.
  virtual TimePoint Now() const = 0;

  using TimerId = uint64_t;
  // Runs fn once steady time reaches `at`: on the process's timer thread for
  // the real clock, inside Advance for a fake one. fn must be short and must
  // not block.
  virtual TimerId Schedule(TimePoint at, std::function<void()> fn) const = 0;
  // True when removed before it ran. If fn is running on another thread,
  // waits for it to end.
  virtual bool Cancel(TimerId id) const = 0;
};

// The real clocks. Lives for the whole process.
Clock& SystemClock();

// Time that moves only when told. Advance moves wall and steady time
// together; SetMillis jumps the wall time alone, as a changed system clock
// would, and leaves steady time where it is.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t unix_ms = 1'700'000'000'000);
  int64_t NowMillis() const override;
  TimePoint Now() const override;
  TimerId Schedule(TimePoint at, std::function<void()> fn) const override;
  bool Cancel(TimerId id) const override;
  // Negative durations are ignored: steady time never goes back. Timers
  // that come due run here, on the caller's thread, in time order.
  void Advance(std::chrono::milliseconds d);
  void SetMillis(int64_t unix_ms);
  // The number of timers waiting: tests wait for a waiter to arm its timer
  // before advancing.
  size_t PendingTimers() const;

 private:
  struct Timer {
    TimePoint at;
    std::function<void()> fn;
  };

  mutable Mutex mu_;
  mutable CondVar ran_;
  int64_t unix_ms_ ZARN_GUARDED_BY(mu_);
  TimePoint steady_ ZARN_GUARDED_BY(mu_);
  mutable TimerId next_ ZARN_GUARDED_BY(mu_) = 1;
  mutable std::map<TimerId, Timer> timers_ ZARN_GUARDED_BY(mu_);
  TimerId running_ ZARN_GUARDED_BY(mu_) = 0;
  std::thread::id runner_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::base
