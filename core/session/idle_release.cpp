// The idle release of the engine's own Codex process: the timer, the
// candidates, and the checks against Codex itself before the release.
#include "core/session/internal/idle_release.h"

#include <set>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/project.h"

namespace zarn::session {
namespace json = base::json;

IdleTimer::IdleTimer(Fire fire) : fire_(std::move(fire)) {}

// There is one deadline at most: arming again replaces it. The thread starts with the first arm,
// so a timer that is never armed costs none, and after stop the call does nothing.
void IdleTimer::arm(base::TimePoint at, uint64_t generation) {
  base::MutexLock lock(mu_);
  if (stopped_) return;
  due_.emplace(at, generation);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  // The loop may be asleep until an older deadline or without one, so it has to wake and look
  // again.
  cv_.Broadcast();
}

// Cannot call back a deadline the loop has already taken. Such a late fire is recognised by its
// generation instead.
void IdleTimer::disarm() {
  base::MutexLock lock(mu_);
  due_.reset();
  cv_.Broadcast();
}

void IdleTimer::stop() {
  std::jthread t;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    due_.reset();
    // Moved out under the lock but joined after it, because the loop needs mu_ to see stopped_;
    // joining inside would deadlock. The callback must not call stop, since it runs on the thread
    // being joined.
    t = std::move(thread_);
    cv_.Broadcast();
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void IdleTimer::loop(std::stop_token st) {
  for (;;) {
    uint64_t generation = 0;
    {
      base::MutexLock lock(mu_);
      for (;;) {
        if (stopped_ || st.stop_requested()) return;
        if (due_ && base::SteadyClock::now() >= due_->first) break;
        if (due_) {
          cv_.WaitUntil(mu_, due_->first);
        } else {
          cv_.Wait(mu_);
        }
      }
      generation = due_->second;
      due_.reset();
    }
    // Runs without mu_, so the callback may arm the timer again.
    fire_(generation);
  }
}

void EngineCore::idleReleaseForTesting(std::chrono::milliseconds delay, std::function<void(bool)> observe) {
  base::MutexLock lock(mu_);
  idleDelay_ = delay;
  idleObserved_ = std::move(observe);
}

void EngineCore::scheduleIdleRelease(Client& c) {
  if (c.shared() || c.home().empty() || c.pid() <= 0) return;
  // Makes earlier fires stale: if generation 4 was armed and this arms 5, a late fire with 4 is
  // turned away in releaseIdleWriter.
  ++releaseGeneration_;
  releaseClient_ = c.shared_from_this();
  idleTimer_.arm(base::SteadyClock::now() + idleDelay_, releaseGeneration_);
}

void EngineCore::disarmIdleRelease(Client& c) {
  std::shared_ptr<Client> armed = releaseClient_.lock();
  // Another client's release stays armed. If none is armed, or its client is gone, the timer is
  // still cleared.
  if (armed.get() != &c && armed != nullptr) return;
  ++releaseGeneration_;
  releaseClient_.reset();
  idleTimer_.disarm();
}

// Maps each owned thread's id to its folder. No value means something is busy or the client does
// not qualify; an empty map means no thread is owned. The caller releases in neither case.
std::optional<std::map<std::string, std::string>> EngineCore::idleWriters(Client& c) {
  if (c.shared() || current_.get() != &c) return std::nullopt;
  if (codexBusyLocked()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [id, t] : sessions_) {
    if (!t->owner) continue;
    bool done = t->status == "completed" || t->status == "stopped" || t->status == "failed";
    // A finished status is not enough: the last turn must also be the finalized one.
    if (t->locked || t->stopping || t->turn.empty() || t->turn != t->finalized || !done) return std::nullopt;
    out[id] = t->cwd;
  }
  return out;
}

// Codex itself must agree: exactly the candidates loaded, each idle, with no
// background terminal and nothing in its queue.
bool EngineCore::releaseChecked(const std::shared_ptr<Client>& c,
                                const std::map<std::string, std::string>& candidates) {
  base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), kIdleCheckTimeout));
  // A failed request counts as not empty, so doubt keeps the process alive. A cursor means there
  // are further pages.
  auto empty = [](const base::Result<boost::json::object>& r) {
    if (!r.ok()) return false;
    const boost::json::value* data = r->if_contains("data");
    return data != nullptr && data->is_array() && data->get_array().empty() &&
           json::str(&*r, "nextCursor").empty();
  };
  auto loaded = c->askChecked(ctx, "thread/loaded/list", boost::json::object{}, nullptr);
  if (!loaded.ok()) return false;
  const boost::json::value* data = loaded->if_contains("data");
  if (data == nullptr || !data->is_array() || !json::str(&*loaded, "nextCursor").empty() ||
      data->get_array().size() != candidates.size()) {
    return false;
  }
  std::set<std::string> seen;
  for (const boost::json::value& entry : data->get_array()) {
    if (!entry.is_string()) return false;
    const std::string id(entry.get_string());
    auto it = candidates.find(id);
    // Equal sizes, known ids and no repeats together make the two sets equal. With candidates A
    // and B, a reply of A, A has the right size but fails on the second A.
    if (it == candidates.end() || it->second.empty() || !seen.insert(id).second) return false;
    auto native = verify(ctx, *c, id, it->second);
    if (!native.ok() || json::str(json::object(&*native, "status"), "type") != "idle") return false;
    boost::json::object one{{"threadId", id}, {"limit", 1}};
    if (!empty(c->askChecked(ctx, "thread/backgroundTerminals/list", one, nullptr))) return false;
    if (!empty(c->askChecked(ctx, "thread/queue/list", one, nullptr))) return false;
  }
  return true;
}

void EngineCore::releaseIdleWriter(uint64_t generation) {
  std::shared_ptr<Client> c;
  std::map<std::string, std::string> candidates;
  uint64_t epoch = 0;
  std::function<void(bool)> observe;
  {
    base::MutexLock lock(mu_);
    observe = idleObserved_;
    c = releaseClient_.lock();
    std::optional<std::map<std::string, std::string>> found;
    if (c != nullptr && releaseGeneration_ == generation) found = idleWriters(*c);
    if (!found || found->empty()) {
      c.reset();
    } else {
      candidates = std::move(*found);
      epoch = epoch_;
    }
  }
  auto told = [&](bool released) {
    if (observe) observe(released);
  };
  // The questions to Codex run without mu_ or calls_, so other work can go on meanwhile;
  // releaseLocked therefore tests the state again.
  if (c == nullptr || !releaseChecked(c, candidates)) return told(false);

  if (!calls_.TryLock()) {
    // An operation is in flight: try again after another full wait.
    {
      base::MutexLock lock(mu_);
      if (current_ == c && releaseGeneration_ == generation) scheduleIdleRelease(*c);
    }
    return told(false);
  }
  const bool released = releaseLocked(c, candidates, epoch, generation);
  calls_.Unlock();
  told(released);
}

bool EngineCore::releaseLocked(const std::shared_ptr<Client>& c, const std::map<std::string, std::string>& candidates,
                               uint64_t epoch, uint64_t generation) {
  // start_ is taken before mu_ and held through the wait below, while mu_ is let go before the
  // process is released.
  base::MutexLock start(start_);
  {
    base::MutexLock lock(mu_);
    std::optional<std::map<std::string, std::string>> now = idleWriters(*c);
    if (closed_ || epoch_ != epoch || releaseGeneration_ != generation || !now || now->size() != candidates.size()) {
      return false;
    }
    // The engine forgets the client and its threads before the input is closed. The caller's
    // pointer keeps the client alive until then.
    current_.reset();
    invalidate();
    for (const auto& [id, cwd] : candidates) sessions_.erase(id);
    releaseClient_.reset();
  }
  // Only the input is closed: the process ends on its own, no kill follows.
  c->release();
  (void)c->stopped().WaitUntil(base::SteadyClock::now() + kIdleStopWait);
  // The result of the wait is ignored: the release counts even if the process has not ended in
  // time.
  return true;
}

}  // namespace zarn::session
