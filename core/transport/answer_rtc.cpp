// The answering seam on core/rtc's peer connection.
#include <utility>

#include "core/rtc/data_channel.h"
#include "core/rtc/peer_connection.h"
#include "core/transport/internal/answer_stack.h"

namespace zarn::transport::internal {
namespace {

// Puts core/rtc's peer connection and data channels behind the interfaces the answering code works
// with. The factory from RtcStack first converts the event callbacks, because Create takes them,
// and then returns an RtcPeer that owns the new connection. A channel the client announces is
// wrapped in an RtcChannel before the channel event sees it. Apart from that, calls and their
// results pass straight through to the wrapped objects.
class RtcChannel final : public OfferedChannel {
 public:
  // ch is copied into ch_ and only then moved into io_. Members are initialised in declaration
  // order, so ch_ must stay declared before io_, or it would copy an emptied pointer.
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> ch) : ch_(ch), io_(AdaptRtcChannel(std::move(ch))) {}

  uint64_t BufferedAmount() const override { return io_->BufferedAmount(); }
  base::Status SendText(std::string_view text) override { return io_->SendText(text); }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override { io_->SetBufferedAmountLowThreshold(bytes); }
  void OnBufferedAmountLow(std::function<void()> fn) override { io_->OnBufferedAmountLow(std::move(fn)); }
  void OnAcknowledged(std::function<void()> fn) override { io_->OnAcknowledged(std::move(fn)); }
  void OnMessage(std::function<void(std::string, bool)> fn) override { io_->OnMessage(std::move(fn)); }
  void Close() override { io_->Close(); }
  std::string label() const override { return ch_->label(); }
  void OnOpen(std::function<void()> fn) override { ch_->OnOpen(std::move(fn)); }
  void OnClose(std::function<void()> fn) override { ch_->OnClose(std::move(fn)); }

 private:
  // Both pointers lead to the same channel: label, open and close events are not part of
  // DataChannel, so they go to ch_ directly, and everything else goes through io_.
  const std::shared_ptr<rtc::DataChannel> ch_;
  const std::shared_ptr<DataChannel> io_;
};

class RtcPeer final : public StackPeer {
 public:
  explicit RtcPeer(std::unique_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}

  base::Result<rtc::LocalAnswer> Answer(const base::Context& ctx, std::string_view offer_sdp,
                                        bool trickle) override {
    return pc_->Answer(ctx, offer_sdp, trickle);
  }
  // The client offers one media section (the data channel's).
  base::Status AddRemoteCandidate(std::string_view line) override { return pc_->AddRemoteCandidate(0, line); }
  std::optional<std::chrono::microseconds> FirstCandidate() const override { return pc_->FirstCandidate(); }
  std::optional<std::chrono::microseconds> FirstRelayCandidate() const override {
    return pc_->FirstRelayCandidate();
  }
  void Close() override { pc_->Close(); }

 private:
  const std::unique_ptr<rtc::PeerConnection> pc_;
};

}  // namespace

StackFactory RtcStack() {
  return [](const rtc::Config& config, StackEvents events) -> base::Result<std::unique_ptr<StackPeer>> {
    rtc::Callbacks cb;
    // An unset event leaves its callback unset too. Wrapping an empty function would give a
    // callback that looks set and throws when called.
    if (events.local_candidate) {
      cb.local_candidate = [fn = std::move(events.local_candidate)](int, std::string line) { fn(std::move(line)); };
    }
    cb.state = std::move(events.state);
    if (events.channel) {
      cb.channel = [fn = std::move(events.channel)](std::shared_ptr<rtc::DataChannel> ch) {
        fn(std::make_shared<RtcChannel>(std::move(ch)));
      };
    }
    ZARN_ASSIGN_OR_RETURN(std::unique_ptr<rtc::PeerConnection> pc, rtc::PeerConnection::Create(config, std::move(cb)));
    return std::unique_ptr<StackPeer>(std::make_unique<RtcPeer>(std::move(pc)));
  };
}

}  // namespace zarn::transport::internal
