#include "core/base/context.h"

#include <mutex>

namespace zarn::base {

struct Context::State {
  std::shared_ptr<State> parent;
  Event done;
  std::mutex mu;
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  const void* key = nullptr;
  std::shared_ptr<void> value;
  Event::CallbackId parent_cb = 0;
  const Clock* clock = nullptr;  // the deadline's clock
  Clock::TimerId timer = 0;
  bool values_only = false;  // a WithValue node: ends with its parent, shares its done

  void End(const Error& e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = e;
    }
    done.Set();
  }
};

namespace {

std::shared_ptr<Context::State> BackgroundState() {
  static auto state = std::make_shared<Context::State>();
  return state;
}

Context::State* DoneOwner(Context::State* s) {
  while (s->values_only) s = s->parent.get();
  return s;
}

}  // namespace

bool IsContextError(const Error& err) { return Is(err, kCanceled) || Is(err, kDeadlineExceeded); }

Context Context::Background() { return Context(BackgroundState()); }

const Event& Context::Done() const { return DoneOwner(state_.get())->done; }

std::optional<Error> Context::Err() const {
  State* s = DoneOwner(state_.get());
  std::lock_guard<std::mutex> lock(s->mu);
  return s->err;
}

Event::CallbackId Context::OnDone(std::function<void()> fn) const {
  return DoneOwner(state_.get())->done.OnSet(std::move(fn));
}

bool Context::RemoveOnDone(Event::CallbackId id) const { return DoneOwner(state_.get())->done.RemoveCallback(id); }

Status Context::Check() const {
  if (auto e = Err()) return *e;
  return Ok();
}

std::optional<TimePoint> Context::Deadline() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline) return s->deadline;  // a child's deadline is never later than its parent's
  }
  return std::nullopt;
}

std::shared_ptr<void> Context::ValueImpl(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

namespace {

ContextAndCancel Derive(const Context& parent, std::optional<TimePoint> deadline, const Clock& clock) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state();
  if (auto pd = parent.Deadline(); pd && (!deadline || *pd <= *deadline)) {
    deadline.reset();  // the parent's earlier deadline ends us through the parent
  }
  state->deadline = deadline;
  std::weak_ptr<Context::State> weak = state;
  Context::State* owner = DoneOwner(parent.state().get());
  // Link to the parent: its end ends us. The background never ends.
  if (owner != BackgroundState().get()) {
    std::weak_ptr<Context::State> weak_parent = parent.state();
    state->parent_cb = owner->done.OnSet([weak, weak_parent] {
      auto s = weak.lock();
      auto p = weak_parent.lock();
      if (s && p) s->End(*Context(p).Err());
    });
  }
  if (deadline) {
    state->clock = &clock;
    state->timer = clock.Schedule(*deadline, [weak] {
      if (auto s = weak.lock()) s->End(Error(kDeadlineExceeded));
    });
  }
  // The cancel unlinks from the parent and the timer so that long-lived
  // parents do not collect dead children.
  auto cancel = [state_weak = weak, parent_state = parent.state()] {
    auto s = state_weak.lock();
    if (!s) return;
    s->End(Error(kCanceled));
    if (s->timer) s->clock->Cancel(s->timer);
    if (s->parent_cb) {
      DoneOwner(parent_state.get())->done.RemoveCallback(s->parent_cb);
    }
  };
  // The state must outlive its own timer and parent callbacks only through
  // weak handles; the Context handle keeps it alive.
  return ContextAndCancel{Context(state), cancel};
}

}  // namespace

ContextAndCancel WithCancel(const Context& parent) { return Derive(parent, std::nullopt, SystemClock()); }

ContextAndCancel WithDeadline(const Context& parent, TimePoint deadline, const Clock& clock) {
  return Derive(parent, deadline, clock);
}

ContextAndCancel WithTimeout(const Context& parent, SteadyClock::duration timeout, const Clock& clock) {
  return Derive(parent, clock.Now() + timeout, clock);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state();
  state->values_only = true;
  state->key = key;
  state->value = std::move(value);
  return Context(state);
}

AfterFunc::AfterFunc(const Context& ctx, std::function<void()> fn) : ctx_(ctx) {
  id_ = ctx_.OnDone(std::move(fn));
  if (id_ == 0) stopped_ = true;
}

bool AfterFunc::Stop() {
  if (stopped_) return false;
  stopped_ = true;
  return ctx_.RemoveOnDone(id_);
}

}  // namespace zarn::base
