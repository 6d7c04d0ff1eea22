/*
 * Blocks callers on a semaphore or on several cases at once, until one is ready or the context
 * ends. Both waits put one Waiter on the lists of everything that can end them, then loop: test
 * the state, sleep, test again. A wake-up is just a hint to look again.
 */
#include "core/base/chan.h"

namespace zarn::base {

bool Semaphore::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (count_ <= 0) return false;
  --count_;
  return true;
}

Status Semaphore::Acquire(const Context& ctx) {
  Waiter w;
  // Joins both lists before the first look at the count, so a Release after that look finds this
  // waiter listed.
  ctx.Done().waiters().Add(&w);
  waiters_.Add(&w);
  Status result;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ > 0) {
        --count_;
        break;
      }
    }
    if (auto e = ctx.Err()) {
      result = *e;
      break;
    }
    w.WaitUntil(TimePoint::max());
  }
  waiters_.Remove(&w);
  ctx.Done().waiters().Remove(&w);
  return result;
}

void Semaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
  }
  // Wakes all waiters for one slot; those that find the count back at 0 sleep again.
  waiters_.WakeAll();
}

namespace {

int FirstReady(std::initializer_list<SelectCase*> cases) {
  int i = 0;
  for (SelectCase* c : cases) {
    // TryFire may take a value, so the scan stops at the first success and leaves later cases
    // untouched.
    if (c->TryFire()) return i;
    ++i;
  }
  return -3;
}

}  // namespace

int Select(const Context& ctx, std::initializer_list<SelectCase*> cases, TimePoint deadline,
           const Clock& clock) {
  Waiter w;
  ctx.Done().waiters().Add(&w);
  for (SelectCase* c : cases) c->waiters().Add(&w);
  // The real clock waits with a timed wait; another clock wakes us with a
  // timer of its own.
  const bool real = &clock == &SystemClock();
  std::atomic<bool> expired{false};
  Clock::TimerId timer = 0;
  if (!real && deadline != TimePoint::max()) {
    timer = clock.Schedule(deadline, [&] {
      expired = true;
      w.Wake();
    });
  }
  int chosen = -3;
  for (;;) {
    chosen = FirstReady(cases);
    if (chosen >= 0) break;
    if (ctx.Ended()) {
      chosen = -1;
      break;
    }
    bool due;
    if (real) {
      due = !w.WaitUntil(deadline) && SteadyClock::now() >= deadline;
    } else {
      w.WaitUntil(TimePoint::max());
      due = expired.load();
    }
    if (due) {
      // One more look: a case that became ready at the deadline still counts.
      chosen = FirstReady(cases);
      if (chosen < 0) chosen = -2;
      break;
    }
  }
  // The callback refers to w and expired on this stack frame, so the timer is cancelled before
  // returning.
  if (timer) clock.Cancel(timer);
  for (SelectCase* c : cases) c->waiters().Remove(&w);
  ctx.Done().waiters().Remove(&w);
  return chosen;
}

}  // namespace zarn::base
