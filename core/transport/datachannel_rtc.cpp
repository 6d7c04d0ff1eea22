/*
 * Lets the request protocol run over an rtc::DataChannel: AdaptRtcChannel wraps the shared channel
 * in an adapter that forwards calls as they are and adds the binary flag to incoming messages.
 */
#include <utility>

#include "core/rtc/data_channel.h"
#include "core/transport/channel.h"

namespace zarn::transport {

namespace {

class RtcChannel final : public DataChannel {
 public:
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> ch) : ch_(std::move(ch)) {}

  uint64_t BufferedAmount() const override { return ch_->BufferedAmount(); }
  base::Status SendText(std::string_view text) override { return ch_->Send(text); }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override {
    ch_->SetBufferedAmountLowThreshold(bytes);
  }
  void OnBufferedAmountLow(std::function<void()> fn) override {
    ch_->OnBufferedAmountLow(std::move(fn));
  }
  void OnAcknowledged(std::function<void()> fn) override { ch_->OnAcknowledged(std::move(fn)); }
  void OnMessage(std::function<void(std::string, bool)> fn) override {
    // The underlying handler passes text without a kind, so each message is reported as not
    // binary.
    ch_->OnMessage([fn = std::move(fn)](std::string text) { fn(std::move(text), false); });
  }
  void Close() override { ch_->Close(); }

 private:
  // Shared ownership keeps the underlying channel alive as long as the adapter.
  std::shared_ptr<rtc::DataChannel> ch_;
};

}  // namespace

std::shared_ptr<DataChannel> AdaptRtcChannel(std::shared_ptr<rtc::DataChannel> channel) {
  return std::make_shared<RtcChannel>(std::move(channel));
}

}  // namespace zarn::transport
