// The event side of a data channel, free of GStreamer: open and close are
// latches (a handler set late still sees them, once), messages wait in order
// for their handler, and nothing is delivered once the gate is shut.
//
//   ChannelEvents events(gate);
//   events.Opened();                      // stack thread
//   events.SetOnOpen([] { ... });         // runs at once: already open
//
// Thread-safe. Handlers run without any lock held, so they may call back
// into the channel; messages are never delivered concurrently.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/base/mutex.h"
#include "core/rtc/internal/callback_gate.h"

namespace zarn::rtc::internal {

class ChannelEvents {
 public:
  // Messages held while no message handler is set; more closes the channel.
  static constexpr size_t kMaxPending = 256;

  explicit ChannelEvents(std::shared_ptr<CallbackGate> gate) : gate_(std::move(gate)) {}

  void SetOnOpen(std::function<void()> fn);
  void SetOnMessage(std::function<void(std::string)> fn);
  void SetOnClose(std::function<void()> fn);
  void SetOnBufferedAmountLow(std::function<void()> fn);
  void SetOnAcknowledged(std::function<void()> fn);

  // From the stack. Opened and Closed count once; Opened after Closed is
  // ignored, and so are messages after Closed.
  void Opened();
  void Closed();
  // False when the message had to be dropped: no handler and kMaxPending held.
  bool Message(std::string text);
  void BufferedAmountLow();
  void Acknowledged();

  bool open() const;
  bool closed() const;

 private:
  void DrainLocked() ZARN_REQUIRES(mu_);

  const std::shared_ptr<CallbackGate> gate_;
  mutable base::Mutex mu_;
  bool open_ ZARN_GUARDED_BY(mu_) = false;
  bool closed_ ZARN_GUARDED_BY(mu_) = false;
  bool open_told_ ZARN_GUARDED_BY(mu_) = false;
  bool close_told_ ZARN_GUARDED_BY(mu_) = false;
  bool draining_ ZARN_GUARDED_BY(mu_) = false;
  std::deque<std::string> pending_ ZARN_GUARDED_BY(mu_);
  // Shared so that a handler can be called outside the lock while it is replaced.
  std::shared_ptr<std::function<void()>> on_open_ ZARN_GUARDED_BY(mu_);
  std::shared_ptr<std::function<void(std::string)>> on_message_ ZARN_GUARDED_BY(mu_);
  std::shared_ptr<std::function<void()>> on_close_ ZARN_GUARDED_BY(mu_);
  std::shared_ptr<std::function<void()>> on_low_ ZARN_GUARDED_BY(mu_);
  std::shared_ptr<std::function<void()>> on_acked_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::rtc::internal
