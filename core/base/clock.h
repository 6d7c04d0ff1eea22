// Time, injectable: wall time as Unix milliseconds and steady time for
// deadlines. Components take a `const Clock&` so that tests drive time with
// a FakeClock instead of sleeping.
//
//   Engine e(base::SystemClock());
//   base::FakeClock clock;                // starts at 1'700'000'000'000 ms
//   clock.Advance(std::chrono::seconds(31));
//
// Thread-safe. No errors.
#pragma once

#include <chrono>
#include <cstdint>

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
  // Negative durations are ignored: steady time never goes back.
  void Advance(std::chrono::milliseconds d);
  void SetMillis(int64_t unix_ms);

 private:
  mutable Mutex mu_;
  int64_t unix_ms_ ZARN_GUARDED_BY(mu_);
  TimePoint steady_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::base
