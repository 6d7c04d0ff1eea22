/*
 * Implements wake-ups, a one-time latch and a timer thread on mutexes and condition variables.
 * Event::Set runs its callbacks with the lock released, then publishes the set state and wakes
 * both direct waiters and subscribed Waiters. Locks nest in the order Event, WaitList, Waiter.
 * Both Event and TimerService record the id of the running callback, which lets a removal from
 * another thread wait for it to end.
 */
#include "core/base/event.h"

#include <algorithm>

namespace zarn::base {

void Waiter::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool Waiter::WaitUntil(TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  bool ok = cv_.wait_until(lock, deadline, [&] { return woken_; });
  // Uses up the wake, also after a timeout. Several wakes before one wait count as a single wake.
  woken_ = false;
  return ok;
}

void Waiter::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = false;
}

void WaitList::Add(Waiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.push_back(w);
}

void WaitList::Remove(Waiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitList::WakeAll() {
  // Held through all the Wake calls, so once Remove has returned, this list no longer touches that
  // waiter and its owner may destroy it.
  std::lock_guard<std::mutex> lock(mu_);
  for (Waiter* w : waiters_) w->Wake();
}

bool Event::Set() {
  std::unique_lock<std::mutex> lock(mu_);
  // A second call returns false at once, even while the first is still running callbacks and IsSet
  // is still false.
  if (setting_) return false;
  setting_ = true;
  setter_ = std::this_thread::get_id();
  // Takes the first entry afresh each round, because other threads may remove callbacks while the
  // lock is released. Ids grow, so callbacks run in the order they were registered.
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    running_ = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_ = 0;
  }
  // Becomes visible only now, and every wake-up happens under the lock: a
  // waiter that sees the event set may destroy it at once.
  set_ = true;
  cv_.notify_all();
  waiters_.WakeAll();
  return true;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool Event::WaitUntil(TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return set_; });
}

void Event::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

Event::CallbackId Event::OnSet(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  // Tests setting_, not set_: a callback added while Set is running its callbacks runs here at
  // once, on the registering thread, instead of being queued. The lock is released first so that
  // fn may use this event.
  if (setting_) {
    lock.unlock();
    fn();
    return 0;
  }
  CallbackId id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

bool Event::RemoveCallback(CallbackId id) {
  if (id == 0) return false;
  std::unique_lock<std::mutex> lock(mu_);
  if (callbacks_.erase(id) > 0) return true;
  // A callback that removes itself runs on the setter thread, and waiting there for its own end
  // would never finish.
  if (running_ == id && setter_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

TimerService& TimerService::Instance() {
  static TimerService service;
  return service;
}

// thread_ is the last member, so the mutex, maps and condition variables exist before Loop starts,
// and on destruction the thread is joined before they go.
TimerService::TimerService() : thread_([this](std::stop_token st) { Loop(st); }) {}

// Timers that are still pending are dropped without being run.
TimerService::~TimerService() {
  thread_.request_stop();
  cv_.notify_all();
}

TimerService::Id TimerService::Schedule(TimePoint at, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  Id id = next_++;
  timers_.emplace(id, std::make_pair(at, std::move(fn)));
  queue_.emplace(at, id);
  // Wakes Loop, which may be asleep until a later time than this one.
  cv_.notify_all();
  return id;
}

bool TimerService::Cancel(Id id) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = timers_.find(id);
  if (it != timers_.end()) {
    // Several timers may share one time point, so the id picks the right entry among them. Both
    // containers must lose the timer together.
    auto range = queue_.equal_range(it->second.first);
    for (auto q = range.first; q != range.second; ++q) {
      if (q->second == id) {
        queue_.erase(q);
        break;
      }
    }
    timers_.erase(it);
    return true;
  }
  if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
    done_cv_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

void TimerService::Loop(std::stop_token st) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      continue;
    }
    auto first = queue_.begin();
    if (first->first > SteadyClock::now()) {
      TimePoint at = first->first;
      // Ends early only for a stop or an earlier timer. While it sleeps until 100, a timer for 50
      // wakes it and one for 150 does not. The next round reads the queue again, as the front
      // entry may have been cancelled.
      cv_.wait_until(lock, st, at, [&] { return !queue_.empty() && queue_.begin()->first < at; });
      continue;
    }
    Id id = first->second;
    queue_.erase(first);
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    std::function<void()> fn = std::move(it->second.second);
    timers_.erase(it);
    // Set under the same lock that took the timer out of timers_, so Cancel finds the id either
    // pending or running, with no gap between.
    running_ = id;
    lock.unlock();
    fn();
    lock.lock();
    running_ = 0;
    done_cv_.notify_all();
  }
}

}  // namespace zarn::base
