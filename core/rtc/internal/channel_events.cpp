/*
 * Turns stack signals into handler calls, whichever comes first, the event or its handler. Each
 * path decides under mu_ what to run, takes a shared reference to the handler, and calls it
 * through the gate after the lock is released. Open and close leave latches behind, messages wait
 * in pending_, and the low and acknowledged events are lost if no handler is set.
 */
#include "core/rtc/internal/channel_events.h"

namespace zarn::rtc::internal {
namespace {

// An empty function becomes a null pointer, so setting one clears the handler and the null checks
// elsewhere are enough.
template <class F>
std::shared_ptr<F> Share(F fn) {
  if (!fn) return nullptr;
  return std::make_shared<F>(std::move(fn));
}

}  // namespace

void ChannelEvents::SetOnOpen(std::function<void()> fn) {
  std::shared_ptr<std::function<void()>> run;
  {
    base::MutexLock lock(mu_);
    on_open_ = Share(std::move(fn));
    // open_ stays true after Closed, so a handler set after the channel has closed still hears of
    // the opening. Once open_told_ is set, a replacement handler is not run.
    if (open_ && !open_told_ && on_open_) {
      open_told_ = true;
      run = on_open_;
    }
  }
  if (run) gate_->Run(*run);
}

void ChannelEvents::SetOnClose(std::function<void()> fn) {
  std::shared_ptr<std::function<void()>> run;
  {
    base::MutexLock lock(mu_);
    on_close_ = Share(std::move(fn));
    if (closed_ && !close_told_ && on_close_) {
      close_told_ = true;
      run = on_close_;
    }
  }
  if (run) gate_->Run(*run);
}

void ChannelEvents::SetOnBufferedAmountLow(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  on_low_ = Share(std::move(fn));
}

void ChannelEvents::SetOnAcknowledged(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  on_acked_ = Share(std::move(fn));
}

void ChannelEvents::SetOnMessage(std::function<void(std::string)> fn) {
  base::MutexLock lock(mu_);
  on_message_ = Share(std::move(fn));
  if (!draining_) DrainLocked();
}

void ChannelEvents::Opened() {
  std::shared_ptr<std::function<void()>> run;
  {
    base::MutexLock lock(mu_);
    if (open_ || closed_) return;
    open_ = true;
    if (on_open_) {
      open_told_ = true;
      run = on_open_;
    }
  }
  if (run) gate_->Run(*run);
}

void ChannelEvents::Closed() {
  std::shared_ptr<std::function<void()>> run;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (on_close_) {
      close_told_ = true;
      run = on_close_;
    }
  }
  if (run) gate_->Run(*run);
}

bool ChannelEvents::Message(std::string text) {
  base::MutexLock lock(mu_);
  if (closed_) return true;
  // The limit applies only while no handler is set; with one, a slow handler lets the queue grow
  // past kMaxPending.
  if (!on_message_ && pending_.size() >= kMaxPending) return false;
  pending_.push_back(std::move(text));
  if (!draining_) DrainLocked();
  return true;
}

void ChannelEvents::BufferedAmountLow() {
  std::shared_ptr<std::function<void()>> run;
  {
    base::MutexLock lock(mu_);
    run = on_low_;
  }
  if (run) gate_->Run(*run);
}

void ChannelEvents::Acknowledged() {
  std::shared_ptr<std::function<void()>> run;
  {
    base::MutexLock lock(mu_);
    run = on_acked_;
  }
  if (run) gate_->Run(*run);
}

bool ChannelEvents::open() const {
  base::MutexLock lock(mu_);
  return open_ && !closed_;
}

bool ChannelEvents::closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

// One drainer at a time keeps the order even when a message arrives while
// an earlier one is being handled.
void ChannelEvents::DrainLocked() {
  draining_ = true;
  while (on_message_ && !pending_.empty()) {
    std::string text = std::move(pending_.front());
    pending_.pop_front();
    // This reference keeps the handler alive if it replaces itself through SetOnMessage while
    // running. The loop reads on_message_ again each time, so the next message goes to the new
    // one.
    auto run = on_message_;
    mu_.Unlock();
    // With the gate shut Run does nothing, and the message, already popped, is discarded.
    gate_->Run([&] { (*run)(std::move(text)); });
    mu_.Lock();
  }
  draining_ = false;
}

}  // namespace zarn::rtc::internal
