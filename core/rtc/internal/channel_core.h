// The GStreamer side of one data channel behind rtc::DataChannel: it holds
// the webrtcbin channel, forwards its signals to ChannelEvents, and stops
// touching it once detached (the peer connection is closing).
//
// Thread-safe. Stack calls are made under mu_, which no stack callback takes,
// so Detach never races a call in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/rtc/internal/callback_gate.h"
#include "core/rtc/internal/channel_events.h"
#include "core/rtc/internal/gst.h"

namespace zarn::rtc::internal {

class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  // Takes a reference on channel and connects to its signals.
  static std::shared_ptr<ChannelCore> Attach(GstWebRTCDataChannel* channel,
                                             std::shared_ptr<CallbackGate> gate);
  ChannelCore(std::shared_ptr<CallbackGate> gate, GstWebRTCDataChannel* channel);
  ~ChannelCore();
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  const std::string& label() const { return label_; }
  int id() const { return id_; }
  bool ordered() const { return ordered_; }
  ChannelEvents& events() { return events_; }

  // Open, and neither closing nor detached.
  bool IsOpen() ZARN_EXCLUDES(mu_);
  base::Status Send(std::string_view text) ZARN_EXCLUDES(mu_);
  uint64_t BufferedAmount() ZARN_EXCLUDES(mu_);
  void SetBufferedAmountLowThreshold(uint64_t bytes) ZARN_EXCLUDES(mu_);
  void Close() ZARN_EXCLUDES(mu_);
  // Lets go of the stack's channel; every later call is a no-op or fails.
  void Detach() ZARN_EXCLUDES(mu_);

 private:
  void Connect();
  void DetachLocked() ZARN_REQUIRES(mu_);

  ChannelEvents events_;
  std::string label_;
  int id_ = -1;
  bool ordered_ = true;

  base::Mutex mu_;
  ObjectPtr<GstWebRTCDataChannel> channel_ ZARN_GUARDED_BY(mu_);  // null once detached
  bool closing_ ZARN_GUARDED_BY(mu_) = false;
  std::vector<gulong> handlers_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::rtc::internal
