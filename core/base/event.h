// Low-level waiting: Waiter, WaitList, Event (a latch set once) and the
// process-wide timer service behind context deadlines and timers.
//
// Select (chan.h) subscribes one Waiter to every case it waits on; a
// waitable wakes its subscribers when it may have become ready.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn::base {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

class Waiter {
 public:
  void Wake();
  // Waits until woken or until the deadline; returns false on timeout.
  // A wake that came before the wait is not lost.
  bool WaitUntil(TimePoint deadline);
  void Reset();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class WaitList {
 public:
  void Add(Waiter* w);
  void Remove(Waiter* w);
  void WakeAll();

 private:
  std::mutex mu_;
  std::vector<Waiter*> waiters_;
};

// A latch: once set it stays set. Callbacks registered with OnSet run once,
// on the thread that sets it (at once when already set).
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Returns true for the call that set it. Callbacks run first; waiters
  // see the event set only after them.
  bool Set();
  bool IsSet() const;
  // Waits until set or until the deadline; returns whether it is set.
  bool WaitUntil(TimePoint deadline) const;
  void Wait() const;

  using CallbackId = uint64_t;
  // 0 when the event was already set (the callback then ran at once).
  CallbackId OnSet(std::function<void()> fn);
  // Removes a callback; if it is running on another thread, waits for it to
  // end. Returns true when the callback had not run and never will.
  bool RemoveCallback(CallbackId id);

  WaitList& waiters() const { return waiters_; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool setting_ = false;  // Set has begun (callbacks may still run)
  bool set_ = false;      // visible to waiters
  CallbackId next_id_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId running_ = 0;  // the callback being run by Set, if any
  std::thread::id setter_;
  mutable WaitList waiters_;
};

// One process-wide thread runs timed callbacks. Callbacks must be short and
// must not block.
class TimerService {
 public:
  using Id = uint64_t;
  static TimerService& Instance();

  Id Schedule(TimePoint at, std::function<void()> fn);
  // True when removed before it ran. If it is running on the timer thread,
  // waits for it unless called from that thread.
  bool Cancel(Id id);

  ~TimerService();

 private:
  TimerService();
  void Loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<TimePoint, Id> queue_;
  std::map<Id, std::pair<TimePoint, std::function<void()>>> timers_;
  Id next_ = 1;
  Id running_ = 0;
  std::condition_variable done_cv_;
  std::jthread thread_;
};

}  // namespace zarn::base
