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

void FakeClock::Advance(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  MutexLock lock(mu_);
  unix_ms_ += d.count();
  steady_ += d;
}

void FakeClock::SetMillis(int64_t unix_ms) {
  MutexLock lock(mu_);
  unix_ms_ = unix_ms;
}

}  // namespace zarn::base
