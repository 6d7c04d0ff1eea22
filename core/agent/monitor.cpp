// The monitor: once a second it observes the engine's threads for notices,
// re-checks the shares while online, wakes the heartbeat when the reported
// thread states changed, and keeps the PC awake while work runs.
#include <tuple>

#include "core/agent/errors.h"
#include "core/agent/helpers.h"
#include "core/agent/internal/dispatch.h"
#include "core/agent/internal/monitor.h"
#include "core/base/json.h"
#include "core/sys/keep_awake.h"

namespace zarn::agent {
namespace json = base::json;

void Agent::watch() {
  // The request belongs to this thread (Windows), so it is made and
  // released only here.
  sys::KeepAwake own;
  std::function<base::Status(bool, const std::string&)> wake = opts_.keepAwake;
  if (!wake) wake = [&own](bool on, const std::string& why) { return own.Set(on, why); };
  for (;;) {
    {
      base::ScopedContext wait(base::WithTimeout(ctx_.ctx, opts_.tick));
      (void)tickNow_.Wait(wait);
    }
    if (ctx_.ctx.Ended()) break;
    {
      base::MutexLock lock(ticksMu_);
      ++ticksStarted_;
    }
    monitorTick(wake);
    base::MutexLock lock(ticksMu_);
    ++ticksDone_;
    ticksCv_.Broadcast();
  }
  bool held = false;
  {
    base::MutexLock lock(mu_);
    held = awake_;
    awake_ = false;
  }
  if (held) (void)wake(false, "");
  base::MutexLock lock(ticksMu_);
  ticksCv_.Broadcast();
}

void Agent::monitorTick(const std::function<base::Status(bool, const std::string&)>& wake) {
  auto [threads, busy] = observe();
  bool mains = opts_.onMains();
  bool want = false, held = false;
  std::string why;
  {
    base::MutexLock lock(mu_);
    if (online_) (void)validateSharesLocked();
    if (online_ && updates_) {
      std::map<std::string, std::string> now;
      for (const overview::Event& e : events(threads)) now[e.ID] = e.Status;
      // Only an id or a status counts; a newer updatedAt alone does not.
      if (!reported_ || *reported_ != now) {
        updates_->Notify();
        reported_ = std::move(now);
      }
    } else {
      reported_.reset();
    }
    std::tie(want, why) = wakePolicy(busy, online_, conns_.load(), mains, st_);
    held = awake_;  // only this thread changes it
    if (want == held) {
      awakeReason_ = why;
      return;
    }
  }
  // The power request is a call to the system (logind over D-Bus here):
  // made without the state lock.
  bool accepted = wake(want, why).ok();
  base::MutexLock lock(mu_);
  if (accepted) {
    awake_ = want;
    awakeReason_ = why;
  } else {
    awakeReason_ = errPowerRefused.text;  // tried again next tick
  }
}

std::pair<boost::json::array, bool> Agent::observe() {
  std::function<void()> followUp;
  boost::json::array threads;
  bool busy = false;
  {
    base::MutexLock lock(observationMu_);
    threads = engine_->Active();
    collected c = collectNotices(threads, observed_);
    observed_ = std::move(c.seen);
    busy = c.busy;
    followUp = storeNotices(std::move(c.notices));
  }
  if (followUp) followUp();
  return {std::move(threads), busy};
}

std::vector<overview::Event> Agent::events(const boost::json::array& threads) {
  std::vector<overview::Event> out;
  for (const boost::json::value& v : threads) {
    const boost::json::object* t = v.if_object();
    if (t == nullptr) continue;
    int at = project(st_, str(*t, "cwd"));
    if (at < 0 || !st_.Projects[at].Shared || !json::flag(t, "canNotify")) continue;
    std::string status = str(*t, "status");
    if (status != "running" && status != "approval" && status != "question" && status != "completed" &&
        status != "failed") {
      continue;
    }
    std::string base = st_.DeviceID + str(*t, "id") + str(*t, "turnId");
    const boost::json::value* u = t->if_contains("updatedAt");
    int64_t updated = 0;
    if (u != nullptr && u->is_int64()) updated = u->get_int64();
    if (u != nullptr && u->is_uint64()) updated = static_cast<int64_t>(u->get_uint64());
    const boost::json::array& pending = json::list(t, "pending");
    if (!pending.empty()) {
      for (const boost::json::value& p : pending) {
        out.push_back(overview::Event{st_.Projects[at].ProjectID, digest(base + json::str(&p, "id")),
                                      json::str(&p, "type"), updated});
      }
    } else {
      out.push_back(overview::Event{st_.Projects[at].ProjectID, digest(base), status, updated});
    }
  }
  return out;
}

std::vector<overview::Event> Agent::snapshot(uint64_t epoch) {
  auto [threads, busy] = observe();
  base::MutexLock lock(mu_);
  if (epoch != epoch_ || !online_) return {};
  return events(threads);
}

void Agent::TickForTesting() {
  uint64_t want = 0;
  {
    base::MutexLock lock(ticksMu_);
    want = ticksStarted_ + 1;
  }
  tickNow_.Notify();
  base::MutexLock lock(ticksMu_);
  base::TimePoint limit = base::SteadyClock::now() + std::chrono::seconds(10);
  while (ticksDone_ < want && !ctx_.ctx.Ended()) {
    if (!ticksCv_.WaitUntil(ticksMu_, limit)) break;
  }
}

}  // namespace zarn::agent
