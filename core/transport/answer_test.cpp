// Answering offers over a loopback signalling link, with a scripted WebRTC
// stack: the login check first, the full answer with its timing, the one
// accepted channel and its requests, and the pairing of Connections
// whichever way a peer ends.
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/transport/piece.h"
#include "core/transport/testing/answer_fixture.h"

namespace zarn::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace bj = boost::json;

// Plays the client's side of the signalling link and of a scripted WebRTC stack, and checks what
// the answering code sends, closes and reports. A test connects, sends an offer, takes the peer
// the stack made for it and then drives that peer's channels and states. Frames are read back from
// the service, and the Host's reports from a shared log. Since an absent frame or report can only
// be shown by waiting, the negative checks use short fixed delays.
TEST_F(Answering, FullOfferGetsTheGatheredAnswerWithItsTiming) {
  stack_.first = 0us;  // a first candidate at once still counts as one
  Connect();
  bj::object offer = Offer("full-1", false);
  offer["ICE"] = bj::array{bj::object{{"urls", bj::array{"turn:127.0.0.1:3478?transport=udp"}},
                                      {"username", "u"},
                                      {"credential", "p"}}};
  service_->Send(offer);
  auto peer = stack_.Next();
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->config.ice_servers.size(), 1u);
  EXPECT_EQ(peer->config.ice_servers[0].urls, std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp"});
  EXPECT_EQ(peer->config.ice_servers[0].username, "u");
  EXPECT_EQ(peer->config.ice_servers[0].credential, "p");

  auto answer = service_->Next("answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Keys(*answer), (std::vector<std::string>{"Type", "ID", "SDP", "Timing"}));
  EXPECT_EQ(Str(*answer, "ID"), "full-1");
  EXPECT_EQ(bj::parse((*answer)["SDP"].as_string()), (bj::object{{"type", "answer"}, {"sdp", "v=0 full"}}));
  const bj::object& timing = (*answer)["Timing"].as_object();
  EXPECT_EQ(Keys(timing), (std::vector<std::string>{"verifyMs", "setupMs", "gatherMs", "firstCandidateMs"}));
  EXPECT_EQ(timing.at("firstCandidateMs"), 0);
  EXPECT_FALSE(peer->trickle);
  // One offer costs one login check; the next re-check lies too far off to be counted here.
  EXPECT_EQ(service_->checks.load(), 1);
}

TEST_F(Answering, DropsWhatItCannotAnswer) {
  struct Case {
    const char* name;
    bool trickle;
    std::string sdp;
    bool allowed;
    // True when the offer gets as far as the stack: the login passed and the description parsed as
    // an offer, so a peer exists and has to be closed again.
    bool peer_made;
    bool denied;  // a refusal frame instead of silence
  };
  const Case cases[] = {
      {"full offer, login refused", false, kOfferSdp, false, false, false},
      {"trickle offer, login refused", true, kOfferSdp, false, false, true},
      {"not a description", false, "v=0", true, false, false},
      {"an answer, not an offer", false, R"({"type":"answer","sdp":"v=0"})", true, false, false},
      {"the stack refuses the offer", false, R"({"type":"offer","sdp":"refuse"})", true, true, false},
  };
  Connect(/*trickle=*/true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->allowed = c.allowed;
    // A fresh id for each case keeps a trickle offer from being ignored as a repeat of an earlier
    // negotiation.
    std::string id = NegotiationId(n++);
    service_->Send(Offer(id, c.trickle, c.sdp));
    if (c.peer_made) {
      // Takes the peer off the stack, so that the Made() check below finds 0 in this case as well
      // and counts only peers nobody expected.
      auto peer = stack_.Next();
      ASSERT_TRUE(peer);
      EXPECT_TRUE(peer->WaitClosed());
    }
    // A refusal is waited for generously, while silence costs the full 300 ms in each case that
    // expects it.
    auto answer = service_->Next("answer", c.denied ? 3s : 300ms);
    if (c.denied) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, (bj::object{{"Type", "answer"}, {"ID", id}, {"Denied", true}}));
    } else {
      EXPECT_FALSE(answer);
    }
    EXPECT_EQ(stack_.Made(), 0u);
  }
  // Reports begin when a channel opens, so none of these offers may leave a trace in the log.
  EXPECT_EQ(Log(), std::vector<std::string>{});
}

TEST_F(Answering, OnlyTheFirstZarnChannelIsAcceptedAndItCarriesRequests) {
  Connect();
  service_->Send(Offer("full-1", false));
  auto peer = stack_.Next();
  ASSERT_TRUE(peer && service_->Next("answer"));
  // The foreign label comes first to show that it does not use up the one place: the "zarn.v1"
  // channel after it is still accepted.
  auto other = peer->Announce("chat");
  auto first = peer->Announce("zarn.v1");
  auto second = peer->Announce("zarn.v1");
  EXPECT_TRUE(other->closed_by_us.IsSet());
  EXPECT_TRUE(second->closed_by_us.IsSet());
  EXPECT_FALSE(first->closed_by_us.IsSet());
  first->Open();

  const std::string rid(32, 'a');
  // One piece marked last is a whole request, so it is dispatched at once, without waiting for
  // more pieces.
  first->Deliver(bj::serialize(bj::object{
      {"id", rid}, {"chunk", base::Base64Encode(R"({"op":"status","params":{}})")}, {"last", true}}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  // Recv blocks until the reply is written; the 3 s context turns a missing reply into a failure
  // instead of a hang.
  auto reply = first->sent.Recv(ctx);
  cancel();
  ASSERT_TRUE(reply.ok() && reply->has_value());
  auto piece = DecodePiece(**reply);
  ASSERT_TRUE(piece.ok());
  EXPECT_EQ(piece->id, rid);
  EXPECT_TRUE(piece->last);
  EXPECT_EQ(bj::parse(piece->chunk),
            (bj::object{{"data", bj::object{{"op", "status"}, {"login", kLogin}, {"cancelRead", true}}}}));
  EXPECT_EQ(service_->checks.load(), 2);  // the answer's and the request's
  // Closing the two surplus channels ended only those channels, not the peer.
  EXPECT_FALSE(peer->closed.IsSet());
}

// Every case opens a peer, ends it in one particular way and expects the same three log entries.
TEST_F(Answering, EveryEndOfAnOpenedPeerReportsOnceEachWay) {
  struct Case {
    const char* name;
    bool trickle;
    std::function<void(Answering&, FakePeer&, FakeChannel&, const std::string& id)> end;
    bool told;  // we close the channel, so that the client hears of the end at once
    // 10 s keeps the periodic login check out of the other cases; the re-check case sets 100 ms so
    // that the withdrawn permission is noticed quickly.
    std::chrono::milliseconds recheck = 10s;
  };
  const Case cases[] = {
      {"the channel closes", false, [](Answering&, FakePeer&, FakeChannel& ch, auto&) { ch.Closed(); }, false},
      {"the connection fails", false,
       [](Answering&, FakePeer& p, FakeChannel&, auto&) { p.State(rtc::State::kFailed); }, false},
      {"the connection closes", false,
       [](Answering&, FakePeer& p, FakeChannel&, auto&) { p.State(rtc::State::kClosed); }, false},
      {"the login is revoked", false,
       [](Answering& t, FakePeer&, FakeChannel&, auto&) {
         t.service_->Send(bj::object{{"Type", "revoke"}, {"Login", kLogin}});
       },
       true},
      {"every login is revoked", true,
       [](Answering& t, FakePeer&, FakeChannel&, auto&) {
         t.service_->Send(bj::object{{"Type", "revoke"}, {"Login", ""}});
       },
       true},
      {"the client abandons the negotiation", true,
       [](Answering& t, FakePeer&, FakeChannel&, const std::string& id) {
         // The abort still reaches a peer whose channel is open because its negotiation is still
         // registered. Once the negotiation is removed, the same frame does nothing.
         t.service_->Send(bj::object{{"Type", "iceAbort"}, {"ID", id}, {"Login", kLogin}});
       },
       true},
      {"a re-check fails", false, [](Answering& t, FakePeer&, FakeChannel&, auto&) { t.service_->allowed = false; },
       true, 100ms},
      {"the signalling connection ends", true,
       [](Answering& t, FakePeer&, FakeChannel&, auto&) { t.service_->session().Drop(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The log is filled from other threads, so it is cleared under its lock.
      base::MutexLock lock(log_mu_);
      log_.clear();
    }
    options_.recheck = c.recheck;
    Stop();
    peer_ = std::make_unique<ControlPeer>();  // no reconnect of the last case waits in it
    Connect(c.trickle);
    const std::string id = NegotiationId(1);
    auto [peer, ch] = Opened(id, c.trickle);
    ASSERT_TRUE(peer);
    // A disconnected state alone must not end the peer; the 50 ms wait below would catch a close
    // made too early.
    ASSERT_TRUE(peer->State(rtc::State::kDisconnected));  // may still recover
    EXPECT_FALSE(peer->WaitClosed(50ms));
    c.end(*this, *peer, *ch, id);
    EXPECT_TRUE(peer->WaitClosed());
    // Waits for the three expected entries. The pause after it gives a duplicate report time to
    // show up as a fourth.
    WaitLog(3);
    std::this_thread::sleep_for(20ms);  // no late second report
    EXPECT_EQ(Log(), (std::vector<std::string>{"+1", "gone:" + kLogin, "-1"}));
    EXPECT_EQ(link_->peers().size(), 0u);
    // When the client itself or the connection caused the end, there is nobody to tell; in the
    // other cases our close is what informs the client.
    EXPECT_EQ(ch->closed_by_us.IsSet(), c.told);
    service_.reset();
    link_.reset();
  }
}

TEST_F(Answering, APeerWhoseChannelNeverOpensIsClosedUnreported) {
  // Shortened so that the test can sit out the limit. The answer has already been delivered by
  // then, so only the missing open can end this peer.
  options_.channel_open = 200ms;
  Connect();
  service_->Send(Offer("full-1", false));
  auto peer = stack_.Next();
  ASSERT_TRUE(peer && service_->Next("answer"));
  peer->Announce("zarn.v1");  // announced, never open
  EXPECT_TRUE(peer->WaitClosed());
  std::this_thread::sleep_for(20ms);
  // With no Connections(+1) there must be no Disconnected or Connections(-1) either, or the Host's
  // count would drop below the truth.
  EXPECT_EQ(Log(), std::vector<std::string>{});
  EXPECT_EQ(link_->peers().size(), 0u);
}

}  // namespace
}  // namespace zarn::transport
