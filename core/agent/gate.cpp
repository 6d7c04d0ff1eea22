#include "core/agent/errors.h"
#include "core/agent/internal/gate.h"

namespace zarn::agent {

base::Status updateGate::enter() {
  base::MutexLock lock(mu_);
  if (closed_) return errClosing;
  if (updating_) return errUpdating;
  ++active_;
  ++revision_;
  return base::Ok();
}

void updateGate::leave() {
  base::MutexLock lock(mu_);
  if (--active_ == 0) left_.Broadcast();
}

updateGate::look updateGate::first() {
  base::MutexLock lock(mu_);
  return look{revision_, !updating_ && !closed_ && active_ == 0};
}

bool updateGate::proceed(uint64_t revision, bool begin, const std::function<bool()>& extra) {
  base::MutexLock lock(mu_);
  // Anything admitted since the first look, even if already finished,
  // means the agent was not idle all along.
  if (updating_ || closed_ || active_ != 0 || revision_ != revision) return false;
  if (extra && !extra()) return false;
  updating_ = begin;
  return true;
}

void updateGate::closeAndDrain() {
  base::MutexLock lock(mu_);
  closed_ = true;
  // Every admitted operation runs under a context that Close has already
  // cancelled, so this wait is short.
  while (active_ > 0) left_.Wait(mu_);
}

bool updateGate::updating() {
  base::MutexLock lock(mu_);
  return updating_;
}

}  // namespace zarn::agent
