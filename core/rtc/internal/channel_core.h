// The GStreamer side of one data channel behind rtc::DataChannel: it holds
// the webrtcbin channel, forwards its signals to ChannelEvents, and stops
// touching it once detached (the peer connection is closing).
//
// Thread-safe. Stack calls are made under mu_, which no stack callback takes,
// so Detach never races a call in progress.
#pragma once

#include <atomic>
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
#include "core/rtc/internal/sctp_ledger.h"

namespace zarn::rtc::internal {

class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  // Takes a reference on channel and connects to its signals.
  // ledger: what the association really still holds (see sctp_ledger.h).
  static std::shared_ptr<ChannelCore> Attach(GstWebRTCDataChannel* channel,
                                             std::shared_ptr<CallbackGate> gate,
                                             std::shared_ptr<const SctpLedger> ledger);
  ChannelCore(std::shared_ptr<CallbackGate> gate, GstWebRTCDataChannel* channel,
              std::shared_ptr<const SctpLedger> ledger);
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
  // What is queued and not yet acknowledged by the other side: the stack's
  // buffered amount, or more once the ledger watches the association.
  uint64_t BufferedAmount() ZARN_EXCLUDES(mu_);
  // The other side acknowledged `retired` more text bytes: fires the
  // buffered-amount-low event when that crosses the threshold, else the
  // acknowledged event while still above it. From a stack thread: takes no
  // lock of ours.
  void Acked(uint64_t retired);
  // A whole text message as it came off the association, with its length.
  void Text(std::string text) ZARN_EXCLUDES(mu_);
  void SetBufferedAmountLowThreshold(uint64_t bytes) ZARN_EXCLUDES(mu_);
  void Close() ZARN_EXCLUDES(mu_);
  // Lets go of the stack's channel; every later call is a no-op or fails.
  void Detach() ZARN_EXCLUDES(mu_);

 private:
  void Connect();
  void DetachLocked() ZARN_REQUIRES(mu_);

  ChannelEvents events_;
  const std::shared_ptr<const SctpLedger> ledger_;
  std::atomic<uint64_t> sent_{0};  // text bytes handed to the stack
  std::atomic<uint64_t> low_threshold_{0};
  std::string label_;
  int id_ = -1;
  bool ordered_ = true;

  base::Mutex mu_;
  ObjectPtr<GstWebRTCDataChannel> channel_ ZARN_GUARDED_BY(mu_);  // null once detached
  bool closing_ ZARN_GUARDED_BY(mu_) = false;
  std::vector<gulong> handlers_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::rtc::internal
