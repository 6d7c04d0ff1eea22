/*
 * Forwards the public connection interface to internal::Peer, which does the work and the locking,
 * and gives states their names. The object holds the peer through a shared_ptr that is set at
 * construction and not replaced.
 */
#include "core/rtc/peer_connection.h"

#include "core/rtc/internal/peer.h"

namespace zarn::rtc {

std::string_view StateName(State state) {
  switch (state) {
    case State::kNew:
      return "new";
    case State::kConnecting:
      return "connecting";
    case State::kConnected:
      return "connected";
    case State::kDisconnected:
      return "disconnected";
    case State::kFailed:
      return "failed";
    case State::kClosed:
      return "closed";
  }
  // Only for a value that is none of the enumerators.
  return "unknown";
}

base::Result<std::unique_ptr<PeerConnection>> PeerConnection::Create(const Config& config,
                                                                     Callbacks callbacks) {
  ZARN_ASSIGN_OR_RETURN(auto peer, internal::Peer::Create(config, std::move(callbacks)));
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(peer)));
}

PeerConnection::PeerConnection(std::shared_ptr<internal::Peer> peer) : peer_(std::move(peer)) {}

// Shut down here and not left to ~Peer: a signal handler may briefly hold another reference, and
// then dropping ours would return without waiting for the teardown.
PeerConnection::~PeerConnection() { peer_->Shutdown(); }

base::Result<LocalAnswer> PeerConnection::Answer(const base::Context& ctx,
                                                 std::string_view offer_sdp, bool trickle) {
  return peer_->Answer(ctx, offer_sdp, trickle);
}

base::Status PeerConnection::AddRemoteCandidate(int mline, std::string_view candidate) {
  return peer_->AddRemoteCandidate(mline, candidate);
}

std::optional<std::chrono::microseconds> PeerConnection::FirstCandidate() const {
  return peer_->FirstCandidate();
}

std::optional<std::chrono::microseconds> PeerConnection::FirstRelayCandidate() const {
  return peer_->FirstRelayCandidate();
}

State PeerConnection::state() const { return peer_->state(); }

void PeerConnection::Close() { peer_->Close(); }

}  // namespace zarn::rtc
