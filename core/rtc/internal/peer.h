// The webrtcbin pipeline behind rtc::PeerConnection. peer.cpp builds it and
// handles its signals; answer.cpp runs the offer/answer exchange.
//
// Thread-safe. ops_mu_ is held around actions emitted on webrtcbin, so that
// teardown never overlaps one; no stack callback takes it, and it is never
// held together with mu_.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/rtc/internal/callback_gate.h"
#include "core/rtc/internal/channel_admission.h"
#include "core/rtc/internal/channel_core.h"
#include "core/rtc/internal/gst.h"
#include "core/rtc/internal/sctp_ledger.h"
#include "core/rtc/internal/worker.h"
#include "core/rtc/peer_connection.h"

namespace zarn::rtc::internal {

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  static base::Result<std::shared_ptr<Peer>> Create(const Config& config, Callbacks callbacks);
  explicit Peer(Callbacks callbacks);  // public for make_shared; use Create
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  base::Result<LocalAnswer> Answer(const base::Context& ctx, std::string_view offer_sdp,
                                   bool trickle);
  base::Status AddRemoteCandidate(int mline, std::string_view candidate);
  std::optional<std::chrono::microseconds> FirstCandidate() const;
  std::optional<std::chrono::microseconds> FirstRelayCandidate() const;
  State state() const;

  void Close();
  // Close, then wait for the pipeline to stop and for running callbacks.
  void Shutdown();

  // Signal handlers (peer.cpp).
  void HandleLocalCandidate(guint mline, const gchar* candidate);
  void HandleGatheringState(GObject* webrtc);
  void HandleConnectionState(GObject* webrtc);
  void HandleDataChannel(GstWebRTCDataChannel* channel);
  void HandleBusError();
  // SCTP packets and text messages seen below webrtcbin (sctp_tap.cpp).
  SctpLedger& ledger() { return *ledger_; }
  void HandleAcked(uint64_t retired) ZARN_EXCLUDES(mu_);

 private:
  base::Status Build(const Config& config);
  void ConfigureIce(const Config& config);
  void Connect(const char* signal, GCallback fn);
  void Deliver(State state);
  void Fail();
  // Emits an action that replies through a promise, and waits for the reply.
  base::Result<StructurePtr> Emit(const base::Context& ctx, const char* action, gpointer arg);
  // The SDP text of the current local description ("" if none).
  std::string LocalDescriptionText();
  // Watches the association's packets and takes the channel's text
  // messages off it whole (webrtcbin's own signal cuts them at a NUL).
  void TapSctp(const std::shared_ptr<ChannelCore>& core) ZARN_EXCLUDES(tap_mu_);
  void UntapSctp() ZARN_EXCLUDES(tap_mu_);

  Callbacks callbacks_;
  base::SteadyClock::duration gather_wait_ = kFullAnswerGatherWait;
  const std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
  ChannelAdmission admission_{kChannelLabel};
  base::Event gathered_;  // ICE gathering complete
  base::Event closed_;    // Close was called
  Worker worker_;         // teardown and channel refusals, off the stack's threads

  // Set once in Build, released in Shutdown after the pipeline stopped.
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<gulong> handlers_;

  const std::shared_ptr<SctpLedger> ledger_ = std::make_shared<SctpLedger>();
  base::Mutex tap_mu_;
  bool tap_closed_ ZARN_GUARDED_BY(tap_mu_) = false;
  bool tapped_ ZARN_GUARDED_BY(tap_mu_) = false;
  std::vector<std::pair<GstPad*, gulong>> probes_ ZARN_GUARDED_BY(tap_mu_);  // owned pad refs

  base::Mutex ops_mu_;
  bool stopping_ ZARN_GUARDED_BY(ops_mu_) = false;

  mutable base::Mutex mu_;
  bool closing_ ZARN_GUARDED_BY(mu_) = false;
  bool answered_ ZARN_GUARDED_BY(mu_) = false;
  bool end_told_ ZARN_GUARDED_BY(mu_) = false;
  State state_ ZARN_GUARDED_BY(mu_) = State::kNew;
  std::optional<base::TimePoint> gather_start_ ZARN_GUARDED_BY(mu_);
  std::optional<std::chrono::microseconds> first_ ZARN_GUARDED_BY(mu_);
  std::optional<std::chrono::microseconds> first_relay_ ZARN_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<ChannelCore>> channels_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::rtc::internal
