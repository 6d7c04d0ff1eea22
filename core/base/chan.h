// Channels, one-slot signals, once-guards, semaphores and Select.
//
//   base::Channel<Item> writes(0);          // hand-over: Send waits for a taker
//   if (auto st = writes.Send(ctx, item); !st.ok()) ...
//   base::Signal wake;                     // capacity one, Notify never waits
//   switch (base::Select(ctx, {base::Recv(writes, &item), base::On(done)})) ...
//
// Thread-safe.
#pragma once

#include <atomic>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/context.h"

namespace zarn::base {

inline constexpr Sentinel kChannelClosed{"通道已关闭"};

// One case of Select: something that may become ready.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // Completes the case if it is ready (takes the value); true when it did.
  virtual bool TryFire() = 0;
  virtual WaitList& waiters() = 0;
};

// A channel of capacity n. Capacity 0 is a hand-over: Send returns only
// once a receiver has taken the item (or gives it back on cancellation).
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room (or a taker); the context's error or kChannelClosed.
  Status Send(const Context& ctx, T value) {
    auto entry = std::make_shared<Entry>(std::move(value));
    Waiter w;
    ctx.Done().waiters().Add(&w);
    senders_.Add(&w);
    Status result;
    bool queued = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Taken before closed: a delivered item is reported delivered.
        if (queued && entry->taken) break;
        if (closed_) {
          if (queued && !Withdraw(entry)) break;
          result = Error(kChannelClosed);
          break;
        }
        if (!queued && (capacity_ == 0 || items_.size() < capacity_)) {
          items_.push_back(entry);
          queued = true;
          if (capacity_ > 0) entry->taken = true;
          receivers_.WakeAll();
        }
        if (queued && entry->taken) break;
        if (auto e = ctx.Err()) {
          if (queued && !Withdraw(entry)) break;  // taken meanwhile: it went out
          result = *e;
          break;
        }
      }
      w.WaitUntil(TimePoint::max());
    }
    senders_.Remove(&w);
    ctx.Done().waiters().Remove(&w);
    return result;
  }

  // Never waits; false when full (for capacity 0: when no receiver waits
  // this cannot hand over, so it is false) or closed.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    auto entry = std::make_shared<Entry>(std::move(value));
    entry->taken = true;
    items_.push_back(std::move(entry));
    receivers_.WakeAll();
    return true;
  }

  // The next item; nothing when the channel is closed and drained. The
  // context's end gives its error.
  Result<std::optional<T>> Recv(const Context& ctx) {
    Waiter w;
    ctx.Done().waiters().Add(&w);
    receivers_.Add(&w);
    std::optional<Result<std::optional<T>>> out;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto v = TakeLocked()) {
          out.emplace(std::optional<T>(std::move(*v)));
        } else if (closed_) {
          out.emplace(std::optional<T>());
        } else if (auto e = ctx.Err()) {
          out.emplace(*e);
        }
      }
      if (out) break;
      w.WaitUntil(TimePoint::max());
    }
    receivers_.Remove(&w);
    ctx.Done().waiters().Remove(&w);
    return std::move(*out);
  }

  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked();
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    receivers_.WakeAll();
    senders_.WakeAll();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  WaitList& receivers() { return receivers_; }

 private:
  struct Entry {
    explicit Entry(T v) : value(std::move(v)) {}
    T value;
    bool taken = false;
  };

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    auto entry = std::move(items_.front());
    items_.pop_front();
    entry->taken = true;
    senders_.WakeAll();
    return std::move(entry->value);
  }

  // Removes a hand-over entry nobody took; false when it was taken.
  bool Withdraw(const std::shared_ptr<Entry>& entry) {
    if (entry->taken) return false;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (*it == entry) {
        items_.erase(it);
        return true;
      }
    }
    return false;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Entry>> items_;
  bool closed_ = false;
  WaitList receivers_;
  WaitList senders_;
};

// A one-slot signal queue: Notify puts a token without waiting (dropped when
// one is already there); Wait/TryTake take it.
class Signal {
 public:
  void Notify() { (void)ch_.TrySend(true); }
  bool TryTake() { return ch_.TryRecv().has_value(); }
  // The context's error when it ends first.
  Status Wait(const Context& ctx) {
    auto r = ch_.Recv(ctx);
    if (!r.ok()) return r.error();
    return Ok();
  }
  Channel<bool>& channel() { return ch_; }

 private:
  Channel<bool> ch_{1};
};

// Runs a function once; later calls return at once. Done() tells whether it ran.
class Once {
 public:
  template <class F>
  bool Do(F&& fn) {
    bool ran = false;
    std::call_once(flag_, [&] {
      ran = true;
      fn();
      done_.store(true);
    });
    return ran;
  }
  bool Done() const { return done_.load(); }

 private:
  std::once_flag flag_;
  std::atomic<bool> done_{false};
};

// A counting semaphore; Acquire waits under a context.
class Semaphore {
 public:
  explicit Semaphore(int64_t count) : count_(count) {}
  bool TryAcquire();
  Status Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  int64_t count_;
  WaitList waiters_;
};

// Select cases.
template <class T>
class RecvCase : public SelectCase {
 public:
  RecvCase(Channel<T>& ch, std::optional<T>* out, bool* closed)
      : ch_(ch), out_(out), closed_(closed) {}
  bool TryFire() override {
    if (auto v = ch_.TryRecv()) {
      if (out_) *out_ = std::move(v);
      return true;
    }
    if (ch_.Closed()) {
      if (auto v = ch_.TryRecv()) {
        if (out_) *out_ = std::move(v);
        return true;
      }
      if (closed_) *closed_ = true;
      return true;
    }
    return false;
  }
  WaitList& waiters() override { return ch_.receivers(); }

 private:
  Channel<T>& ch_;
  std::optional<T>* out_;
  bool* closed_;
};

class EventCase : public SelectCase {
 public:
  explicit EventCase(const Event& ev) : ev_(ev) {}
  bool TryFire() override { return ev_.IsSet(); }
  WaitList& waiters() override { return ev_.waiters(); }

 private:
  const Event& ev_;
};

// Select waits for the first ready case, in order of the list when several
// are ready; returns its index. Returns -1 when ctx ends first, -2 when the
// deadline (a steady time of `clock`) passes first.
int Select(const Context& ctx, std::initializer_list<SelectCase*> cases,
           TimePoint deadline = TimePoint::max(), const Clock& clock = SystemClock());

}  // namespace zarn::base
