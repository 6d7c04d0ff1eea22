// base::Context: cancellation, a deadline and request-scoped values, derived
// parent to child like Go's context. Every blocking call takes one.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(30));
//   if (auto err = ctx.Err()) return *err;
//   ctx.Done().WaitUntil(...);
//
// A child ends when its parent ends, when it is cancelled, or at its
// deadline, whichever is first. Err() is kCanceled or kDeadlineExceeded once
// ended. Thread-safe; a Context is a cheap shared handle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/event.h"

namespace zarn::base {

inline constexpr Sentinel kCanceled{"操作已取消"};
inline constexpr Sentinel kDeadlineExceeded{"操作超时，请稍后重试"};

// True for the two context errors, which are never shown as a failure of their own.
bool IsContextError(const Error& err);

class Context {
 public:
  // A context that never ends.
  static Context Background();

  const Event& Done() const;
  bool Ended() const { return Done().IsSet(); }
  // Empty while the context runs.
  std::optional<Error> Err() const;
  Status Check() const;
  std::optional<TimePoint> Deadline() const;

  // The value stored under key by this context or an ancestor, or null.
  // Keys are addresses of static objects.
  template <class T>
  std::shared_ptr<T> Value(const void* key) const {
    return std::static_pointer_cast<T>(ValueImpl(key));
  }

  // Waits until the context ends or until the deadline; true when it ended.
  bool WaitUntil(TimePoint deadline) const { return Done().WaitUntil(deadline); }

  // Runs fn once when the context ends (at once, returning 0, when it has
  // already ended), on the thread that ends it. RemoveOnDone: true when fn
  // had not run and never will; waits for a running fn.
  Event::CallbackId OnDone(std::function<void()> fn) const;
  bool RemoveOnDone(Event::CallbackId id) const;

  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<void> ValueImpl(const void* key) const;
  std::shared_ptr<State> state_;
};

// Ends the context it came with. Idempotent; also run by the destructor of
// ScopedContext.
using CancelFunc = std::function<void()>;

struct ContextAndCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextAndCancel WithCancel(const Context& parent);
// The deadline is a steady time of `clock`, which must outlive the context.
ContextAndCancel WithDeadline(const Context& parent, TimePoint deadline, const Clock& clock = SystemClock());
ContextAndCancel WithTimeout(const Context& parent, SteadyClock::duration timeout,
                             const Clock& clock = SystemClock());
Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

// A derived context cancelled when this object goes out of scope.
class ScopedContext {
 public:
  explicit ScopedContext(ContextAndCancel cc) : cc_(std::move(cc)) {}
  ~ScopedContext() { cc_.cancel(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  const Context& ctx() const { return cc_.ctx; }
  operator const Context&() const { return cc_.ctx; }  // NOLINT
  void Cancel() { cc_.cancel(); }

 private:
  ContextAndCancel cc_;
};

// Runs fn once when ctx ends (at once when it has already ended). Stop()
// removes it; once Stop() returns, fn is not running and never will.
class AfterFunc {
 public:
  AfterFunc(const Context& ctx, std::function<void()> fn);
  ~AfterFunc() { Stop(); }
  AfterFunc(const AfterFunc&) = delete;
  AfterFunc& operator=(const AfterFunc&) = delete;
  // True when fn had not run.
  bool Stop();

 private:
  Context ctx_;
  Event::CallbackId id_ = 0;
  bool stopped_ = false;
};

}  // namespace zarn::base
