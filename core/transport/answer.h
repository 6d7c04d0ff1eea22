// Answering the WebRTC offers that the signalling link relays. A full
// offer is answered once local gathering completes (at most kGatherWait),
// with the candidates inside the answer; a trickle offer is answered at once
// and its candidates travel both ways afterwards as "iceCandidate" frames
// (ours) and "iceBatch" frames (the client's). The client's login is checked
// before anything is built and every kLoginRecheck while the peer lives; the
// first "zarn.v1" channel carries the request protocol (datachannel.h).
//
//   link.start([&l, ctx, f] { transport::answer(l, ctx, nullptr, f); });  // full offer
//   transport::beginTrickle(l, ctx, offer);     // trickle offer, returns at once
//   transport::passCandidates(l, batch);        // "iceBatch" / "iceAbort"
//
// A peer whose channel opened is reported to the Host once each way:
// Connections(+1) at the open, then Disconnected(login) and Connections(-1)
// when it ends, however it ends (failure, closed channel, failed re-check,
// revocation, cancelled negotiation, end of the signalling connection).
//
// Thread contract: answer runs in a task of its own (it returns only when
// its peer ends); beginTrickle and passCandidates run on the frame loop and
// return at once. No errors: a failed answer simply ends its peer, and a
// refused trickle offer gets {"Denied": true}.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/transport/frame.h"
#include "core/transport/peers.h"

namespace zarn::transport {

class Link;

inline constexpr std::chrono::milliseconds kGatherWait{6000};
inline constexpr std::chrono::milliseconds kChannelOpenWait{20000};
inline constexpr std::chrono::milliseconds kLoginRecheck{10000};
inline constexpr std::chrono::milliseconds kTrickleWindow{20000};
inline constexpr size_t kMaxLocalLines = 64;
inline constexpr size_t kMaxRemoteLines = 64;
inline constexpr size_t kMaxCandidateLine = 2048;
inline constexpr size_t kMaxRemoteBytes = 65536;

// Answers one offer under ctx: a full offer with session null, a trickle
// offer with its negotiation.
void answer(Link& l, const base::Context& ctx, std::shared_ptr<TrickleSession> session, Frame offer);
// Registers a trickle negotiation and starts its answer; returns at once.
void beginTrickle(Link& l, const base::Context& ctx, const Frame& offer);
// Hands an "iceBatch" or "iceAbort" frame to its negotiation.
void passCandidates(Link& l, const Frame& f);
// Queues one local candidate line ("" for the end of gathering) for the
// negotiation's exchange; a full queue cancels the negotiation.
void localCandidate(TrickleSession& s, const base::Context& ctx, const std::string& line);

struct Answerer {
  std::function<void(Link&, const base::Context&, std::shared_ptr<TrickleSession>, Frame)> answer;
  std::function<void(Link&, const base::Context&, const Frame&)> beginTrickle;
  std::function<void(Link&, const Frame&)> passCandidates;
};
Answerer defaultAnswerer();

// The time limits of answering, and the test-only loopback gathering of
// core/rtc (tests run on 127.0.0.1 alone).
struct AnswerOptions {
  std::chrono::milliseconds gather = kGatherWait;
  std::chrono::milliseconds channel_open = kChannelOpenWait;
  std::chrono::milliseconds recheck = kLoginRecheck;
  std::chrono::milliseconds trickle_window = kTrickleWindow;
  bool loopback_for_testing = false;
};
Answerer AnswererForTesting(const AnswerOptions& options);

}  // namespace zarn::transport
