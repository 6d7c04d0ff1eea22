// The peer connection on the real webrtcbin, without a remote peer: what it
// refuses and how it closes. The browser tests live in the integration test.
#include "core/rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/rtc/errors.h"
#include "core/rtc/testing/fails_with.h"

namespace zarn::rtc {
namespace {

// Gives null when creation fails, after recording a nonfatal failure, so each test must assert the
// pointer before using it.
std::unique_ptr<PeerConnection> MakePeer(Callbacks callbacks = {}) {
  Config config;
  config.loopback_for_testing = true;
  auto pc = PeerConnection::Create(config, std::move(callbacks));
  EXPECT_TRUE(pc.ok()) << (pc.ok() ? "" : pc.error().text());
  return pc.ok() ? std::move(pc).value() : nullptr;
}

TEST(PeerConnection, RefusesWhatIsNotAnOffer) {
  // Empty text, plain text, and a session header with no media section. Each gets a fresh peer
  // because a second Answer on the same one fails with kErrNegotiation and would hide
  // kErrBadOffer.
  for (const char* text : {"", "hello", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"}) {
    auto pc = MakePeer();
    ASSERT_TRUE(pc);
    auto answer = pc->Answer(base::Context::Background(), text, false);
    ASSERT_FALSE(answer.ok()) << text;
    EXPECT_TRUE(base::Is(answer.error(), kErrBadOffer)) << answer.error().text();
  }
}

TEST(PeerConnection, RefusesAnOfferTheStackCannotAnswer) {
  // A session description with a media section but no ICE or DTLS data.
  auto pc = MakePeer();
  ASSERT_TRUE(pc);
  auto answer = pc->Answer(base::Context::Background(),
                           "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                           "c=IN IP4 0.0.0.0\r\na=mid:0\r\n",
                           false);
  ASSERT_FALSE(answer.ok());
  // The media section gets this text past the check that the bare header above fails, so the error
  // is a different one.
  EXPECT_TRUE(base::Is(answer.error(), kErrNegotiation)) << answer.error().text();
}

TEST(PeerConnection, AnswersOnlyOnce) {
  auto pc = MakePeer();
  ASSERT_TRUE(pc);
  (void)pc->Answer(base::Context::Background(), "hello", false);
  // A refused offer still uses up the peer: the same text now gives kErrNegotiation instead of
  // kErrBadOffer.
  auto again = pc->Answer(base::Context::Background(), "hello", false);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), kErrNegotiation));
}

TEST(PeerConnection, EndedContextStopsTheAnswer) {
  auto pc = MakePeer();
  ASSERT_TRUE(pc);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The text has no media section either, so getting kCanceled shows that the ended context is
  // noticed first.
  auto answer = pc->Answer(ctx, "v=0\r\n", false);
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(base::Is(answer.error(), base::kCanceled));
}

TEST(PeerConnection, RemoteCandidateLinesAreChecked) {
  auto pc = MakePeer();
  ASSERT_TRUE(pc);
  // Before any remote description: the stack keeps them for later.
  EXPECT_TRUE(pc->AddRemoteCandidate(0, "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host").ok());
  // An empty line marks the end of candidates and is accepted, but only with a valid index: the
  // same empty line with -1 is refused below.
  EXPECT_TRUE(pc->AddRemoteCandidate(0, "").ok());
  // The line must start at "candidate:", without the "a=" it has inside a session description.
  EXPECT_TRUE(testing::FailsWith(pc->AddRemoteCandidate(0, "a=candidate:1"), kErrBadCandidate));
  EXPECT_TRUE(testing::FailsWith(pc->AddRemoteCandidate(-1, ""), kErrBadCandidate));
  // Both times are about our own candidates, so adding remote ones leaves them unset.
  EXPECT_FALSE(pc->FirstCandidate().has_value());
  EXPECT_FALSE(pc->FirstRelayCandidate().has_value());
}

TEST(PeerConnection, CloseIsIdempotentAndFinal) {
  // Declared before the peer, so it outlives the callback that holds a reference to it.
  std::atomic<int> states{0};
  Callbacks callbacks;
  callbacks.state = [&](State) { ++states; };
  auto pc = MakePeer(std::move(callbacks));
  ASSERT_TRUE(pc);
  pc->Close();
  pc->Close();
  EXPECT_EQ(pc->state(), State::kClosed);
  auto answer = pc->Answer(base::Context::Background(), "v=0\r\n", true);
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(base::Is(answer.error(), kErrClosed));
  EXPECT_TRUE(testing::FailsWith(pc->AddRemoteCandidate(0, ""), kErrClosed));
  // Destroying the peer before reading the counter also covers callbacks made during destruction.
  pc.reset();
  EXPECT_EQ(states.load(), 0);  // no callback after Close
}

TEST(StateName, NamesEveryState) {
  EXPECT_EQ(StateName(State::kNew), "new");
  EXPECT_EQ(StateName(State::kConnecting), "connecting");
  EXPECT_EQ(StateName(State::kConnected), "connected");
  EXPECT_EQ(StateName(State::kDisconnected), "disconnected");
  EXPECT_EQ(StateName(State::kFailed), "failed");
  EXPECT_EQ(StateName(State::kClosed), "closed");
}

}  // namespace
}  // namespace zarn::rtc
