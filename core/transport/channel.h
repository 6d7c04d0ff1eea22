// The request protocol's view of a data channel: ChannelWriter is what the
// outbox needs to write replies, DataChannel adds what setting the channel up
// needs. AdaptRtcChannel wraps core/rtc's channel; tests use a fake.
//
//   auto ch = transport::AdaptRtcChannel(rtc_channel);
//   ch->SetBufferedAmountLowThreshold(32 * 1024);
//   ch->OnBufferedAmountLow([&] { outbox.Wake(); });
//   ch->OnMessage([&](std::string data, bool binary) { ... });   // must not block
//   if (auto st = ch->SendText(piece); !st.ok()) ...
//
// Implementations are thread-safe; their events run on the stack's threads
// and must not block. SendText returns the stack's send error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::rtc {
class DataChannel;
}

namespace zarn::transport {

class ChannelWriter {
 public:
  virtual ~ChannelWriter() = default;
  // Bytes queued in the channel and not yet transmitted.
  virtual uint64_t BufferedAmount() const = 0;
  // Sends one text message.
  virtual base::Status SendText(std::string_view text) = 0;
};

class DataChannel : public ChannelWriter {
 public:
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;
  // Runs when the buffered amount falls below the threshold.
  virtual void OnBufferedAmountLow(std::function<void()> fn) = 0;
  // Runs when the other side acknowledged sent bytes and the buffered
  // amount is still above the threshold.
  virtual void OnAcknowledged(std::function<void()> fn) = 0;
  // Every message, one at a time in arrival order.
  virtual void OnMessage(std::function<void(std::string data, bool binary)> fn) = 0;
  virtual void Close() = 0;
};

// The rtc channel behind the interface. rtc delivers text messages only, so
// binary is always false from it.
std::shared_ptr<DataChannel> AdaptRtcChannel(std::shared_ptr<rtc::DataChannel> channel);

}  // namespace zarn::transport
