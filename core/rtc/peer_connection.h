// rtc::PeerConnection: the answering side of one WebRTC peer connection,
// on GStreamer's webrtcbin. A browser offers and opens the data channel
// "zarn.v1"; we answer, trickle or add candidates, and hand the channel over.
//
//   rtc::Callbacks cb;
//   cb.local_candidate = [&](int mline, std::string line) { queue.TrySend(line); };
//   cb.state = [&](rtc::State s) { if (s == rtc::State::kFailed) cancel(); };
//   cb.channel = [&](std::shared_ptr<rtc::DataChannel> ch) { ... };
//   ZARN_ASSIGN_OR_RETURN(auto pc, rtc::PeerConnection::Create(config, std::move(cb)));
//   ZARN_ASSIGN_OR_RETURN(rtc::LocalAnswer answer, pc->Answer(ctx, offer_sdp, /*trickle=*/false));
//   send(answer.sdp);
//
// Answer: a full answer waits for ICE gathering to complete (at most
// kFullAnswerGatherWait) and carries the candidates gathered so far in its
// SDP; a trickle answer returns at once and the candidates follow through
// local_candidate. local_candidate gets (m-line index, "candidate:...") for
// each local candidate and (-1, "") once gathering is complete.
//
// Channels: only the first channel labelled kChannelLabel is handed to
// `channel`; any other channel, and a second "zarn.v1", is closed at once.
//
// State: `state` sees every change. A vanished peer is noticed by ICE
// keepalive checks (failed after roughly 50 s). On kFailed the connection
// closes itself. After Close no callback starts (one already running on
// another thread may still finish).
//
// Thread contract: thread-safe. Callbacks run on GStreamer's threads, may be
// concurrent, and must never block; they may call any method here except the
// destructor. Do not destroy a PeerConnection inside one of its callbacks.
//
// Errors: Create gives kErrUnavailable; Answer gives kErrBadOffer,
// kErrNegotiation, kErrClosed or the context's error; AddRemoteCandidate
// gives kErrBadCandidate or kErrClosed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/rtc/config.h"
#include "core/rtc/data_channel.h"

namespace zarn::rtc {

namespace internal {
class Peer;
}

inline constexpr std::string_view kChannelLabel = "zarn.v1";
inline constexpr std::chrono::seconds kFullAnswerGatherWait{6};

struct Callbacks {
  std::function<void(int mline, std::string candidate)> local_candidate;
  std::function<void(State)> state;
  std::function<void(std::shared_ptr<DataChannel>)> channel;
};

struct LocalAnswer {
  std::string sdp;                    // the answer's SDP text
  base::TimePoint gathering_started;  // ICE gathering began; first-candidate times count from here
};

class PeerConnection {
 public:
  static base::Result<std::unique_ptr<PeerConnection>> Create(const Config& config,
                                                              Callbacks callbacks);
  ~PeerConnection();  // closes, and waits for the teardown and running callbacks
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Answers one offer (SDP text); once per connection.
  base::Result<LocalAnswer> Answer(const base::Context& ctx, std::string_view offer_sdp,
                                   bool trickle);
  // Adds a remote candidate line ("candidate:..."); "" marks the end of the
  // remote candidates. Allowed before the remote description is set.
  base::Status AddRemoteCandidate(int mline, std::string_view candidate);

  // Time from the start of gathering to the first local candidate (any, and
  // relay); empty until one came.
  std::optional<std::chrono::microseconds> FirstCandidate() const;
  std::optional<std::chrono::microseconds> FirstRelayCandidate() const;

  State state() const;

  // Closes the connection: the pipeline stops on a thread of our own.
  // Idempotent, never waits, safe from callbacks.
  void Close();

 private:
  explicit PeerConnection(std::shared_ptr<internal::Peer> peer);
  std::shared_ptr<internal::Peer> peer_;
};

}  // namespace zarn::rtc
