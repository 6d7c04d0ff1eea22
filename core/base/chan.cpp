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
  waiters_.WakeAll();
}

int Select(const Context& ctx, std::initializer_list<SelectCase*> cases, TimePoint deadline) {
  Waiter w;
  ctx.Done().waiters().Add(&w);
  for (SelectCase* c : cases) c->waiters().Add(&w);
  int chosen = -3;
  for (;;) {
    int i = 0;
    for (SelectCase* c : cases) {
      if (c->TryFire()) {
        chosen = i;
        break;
      }
      ++i;
    }
    if (chosen >= 0) break;
    if (ctx.Ended()) {
      chosen = -1;
      break;
    }
    if (!w.WaitUntil(deadline) && SteadyClock::now() >= deadline) {
      // One more look: a case that became ready at the deadline still counts.
      int j = 0;
      for (SelectCase* c : cases) {
        if (c->TryFire()) {
          chosen = j;
          break;
        }
        ++j;
      }
      if (chosen < 0) chosen = -2;
      break;
    }
  }
  for (SelectCase* c : cases) c->waiters().Remove(&w);
  ctx.Done().waiters().Remove(&w);
  return chosen;
}

}  // namespace zarn::base
