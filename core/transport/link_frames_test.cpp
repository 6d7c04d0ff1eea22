// What the frame loop does with each frame: offers and candidate batches
// routed to the answerer, login checks, revocations, and the closing of
// peers when the connection ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/transport/testing/link_fixture.h"

namespace zarn::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Call {
  std::string fn;  // "answer", "beginTrickle", "passCandidates"
  Frame f;
  bool session = false;
  std::thread::id thread;
};

class LinkFrames : public LinkFixture {
 protected:
  LinkFrames() {
    opts_.answerer.answer = [this](Link& l, const base::Context& ctx, std::shared_ptr<TrickleSession> s,
                                   Frame f) {
      (void)calls_.TrySend(Call{"answer", f, s != nullptr, std::this_thread::get_id()});
      // Like a real answer for a connected peer: it lasts as long as the connection.
      ctx.Done().Wait();
      answersEnded_++;
    };
    opts_.answerer.beginTrickle = [this](Link&, const base::Context&, const Frame& f) {
      (void)calls_.TrySend(Call{"beginTrickle", f, false, std::this_thread::get_id()});
    };
    opts_.answerer.passCandidates = [this](Link&, const Frame& f) {
      (void)calls_.TrySend(Call{"passCandidates", f, false, std::this_thread::get_id()});
    };
    }

  std::optional<Call> NextCall(std::chrono::milliseconds timeout = 2s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    auto r = calls_.Recv(ctx);
    cancel();
    if (!r.ok() || !r->has_value()) return std::nullopt;
    return std::move(**r);
  }

  base::Channel<Call> calls_{256};
  std::atomic<int> answersEnded_{0};
};

boost::json::object Offer(bool trickle, const std::string& id = std::string(32, 'o')) {
  return {{"Type", "offer"}, {"ID", id}, {"Login", "u@x"},
          {"SDP", R"({"type":"offer","sdp":"v=0"})"}, {"Trickle", trickle},
          {"ICE", boost::json::array{boost::json::object{{"urls", boost::json::array{"stun:s:3478"}}}}}};
}

TEST_F(LinkFrames, OffersAreAnsweredOnlyOnceReadyAndTrickleOnlyOnTrickleConnections) {
  Start();
  auto s = peer_->Accept();
  ASSERT_TRUE(s);
  s->Send(Offer(false));  // before "ready": ignored
  s->Send(Ready(kDevice, /*trickle=*/false));
  ASSERT_EQ(NextOnline(), true);
  s->Send(Offer(true));   // trickle offer on a plain connection: ignored
  s->Send({{"Type", "iceBatch"}, {"ID", "n"}, {"Login", "u@x"}, {"From", 2}, {"Candidates", {"candidate:a"}}});
  s->Send(Offer(false));

  auto batch = NextCall();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->fn, "passCandidates");
  EXPECT_EQ(batch->f.From, 2);
  EXPECT_EQ(batch->f.Candidates, std::vector<std::string>{"candidate:a"});
  auto full = NextCall();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->fn, "answer");
  EXPECT_FALSE(full->session);
  EXPECT_FALSE(full->f.Trickle);
  EXPECT_EQ(full->f.Login, "u@x");
  EXPECT_EQ(full->f.SDP, R"({"type":"offer","sdp":"v=0"})");
  ASSERT_EQ(full->f.ICE.size(), 1u);
  EXPECT_EQ(full->f.ICE[0].urls, std::vector<std::string>{"stun:s:3478"});
  EXPECT_NE(full->thread, batch->thread);  // its own task, not the frame loop
  EXPECT_FALSE(NextCall(100ms));

  // The connection's end ends the answer.
  s->Drop();
  EXPECT_EQ(NextOnline(), false);
  for (int i = 0; i < 400 && answersEnded_ < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answersEnded_.load(), 1);
}

TEST_F(LinkFrames, TrickleConnectionsRouteTrickleOffersAndAborts) {
  Start();
  auto s = AcceptReady(/*trickle=*/true);
  ASSERT_TRUE(s);
  s->Send(Offer(true));
  s->Send({{"Type", "iceAbort"}, {"ID", std::string(32, 'o')}, {"Login", "u@x"}});
  auto begin = NextCall();
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->fn, "beginTrickle");
  EXPECT_TRUE(begin->f.Trickle);
  auto abort = NextCall();
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->fn, "passCandidates");
  EXPECT_EQ(abort->f.Type, "iceAbort");
  EXPECT_EQ(begin->thread, abort->thread);  // both on the frame loop
}

TEST_F(LinkFrames, VerifyAsksTheServiceOnlyWhileActive) {
  opts_.timing.verify = 10s;  // so that every wait below ends for its own reason
  Start();
  auto s = peer_->Accept();
  ASSERT_TRUE(s);
  auto l = NextLink();
  ASSERT_TRUE(l);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(l->verify(base::Context::Background(), "u@x"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_FALSE(s->Next(100ms)) << "an inactive link sent a frame";

  s->Send(Ready());
  ASSERT_EQ(NextOnline(), true);
  struct Case {
    const char* name;
    std::optional<bool> verdict;  // nothing: no answer; the caller gives up
    bool want;
  };
  for (Case c : {Case{"valid", true, true}, Case{"invalid", false, false},
                 Case{"caller gives up", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> got{-1};
    std::thread asker([&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.verdict ? 5s : 150ms);
      got = l->verify(ctx, "u@x") ? 1 : 0;
      cancel();
    });
    auto check = s->NextOf("check");
    ASSERT_TRUE(check);
    ASSERT_EQ(check->size(), 3u);
    std::string id = base::json::str(&*check, "ID");
    EXPECT_EQ(id.size(), 40u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(base::json::str(&*check, "Login"), "u@x");
    // A verdict for another id is ignored.
    s->Send({{"Type", "checked"}, {"ID", std::string(40, '0')}, {"Valid", true}});
    if (c.verdict) s->Send({{"Type", "checked"}, {"ID", id}, {"Valid", *c.verdict}});
    asker.join();
    EXPECT_EQ(got.load(), c.want ? 1 : 0);
    // A late verdict is ignored.
    s->Send({{"Type", "checked"}, {"ID", id}, {"Valid", true}});
  }

  // The connection's end answers a waiting check at once.
  std::thread asker([&] { EXPECT_FALSE(l->verify(base::Context::Background(), "u@x")); });
  ASSERT_TRUE(s->NextOf("check"));
  t0 = std::chrono::steady_clock::now();
  s->Drop();
  asker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(l->active());
}

TEST_F(LinkFrames, VerifyGivesUpAfterItsWait) {
  opts_.timing.verify = 200ms;
  Start();
  auto s = AcceptReady();
  ASSERT_TRUE(s);
  auto l = NextLink();
  ASSERT_TRUE(l);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(l->verify(base::Context::Background(), "u@x"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(s->NextOf("check"));
}

// A peer ends on its own task after its close step ran (the answer closes
// the channel and the connection): the agent hears of the revocation only
// once that login's peers have ended, and the others stay.
TEST_F(LinkFrames, RevokeClosesThatLoginsPeersThenTellsTheAgent) {
  std::vector<size_t> peersWhenRevoked;
  std::shared_ptr<Link> l;
  host_.Revoke = [&](const std::string& login) {
    peersWhenRevoked.push_back(l->peers().size());
    base::MutexLock lock(mu_);
    revoked_.push_back(login);
  };
  Start();
  auto s = AcceptReady();
  ASSERT_TRUE(s);
  l = NextLink();
  ASSERT_TRUE(l);
  // Each peer's owner ends its entry a moment after being asked to close.
  base::Channel<int> asked(16);
  std::vector<PeerMap::Entry> entries;
  for (const char* login : {"a", "a", "b"}) {
    int n = static_cast<int>(entries.size());
    entries.push_back(l->peers().enter(login, [&asked, n] { (void)asked.TrySend(n); }));
  }
  std::jthread owner([&] {
    for (int ended = 0; ended < 3; ++ended) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      auto n = asked.Recv(ctx);
      cancel();
      if (!n.ok() || !n->has_value()) return;
      std::this_thread::sleep_for(50ms);  // the channel's closing handshake
      entries[static_cast<size_t>(**n)].release();
    }
  });
  int cancelledA = 0, cancelledB = 0;
  ASSERT_TRUE(l->negotiations().add(std::string(32, 'a'), std::make_shared<TrickleSession>("a", [&] { ++cancelledA; })));
  ASSERT_TRUE(l->negotiations().add(std::string(32, 'b'), std::make_shared<TrickleSession>("b", [&] { ++cancelledB; })));

  s->Send({{"Type", "revoke"}, {"Login", "a"}});
  for (int i = 0; i < 400 && Revoked().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Revoked(), std::vector<std::string>{"a"});
  EXPECT_EQ(cancelledA, 1);
  EXPECT_EQ(cancelledB, 0);

  s->Send({{"Type", "revoke"}, {"Login", ""}});
  for (int i = 0; i < 400 && Revoked().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Revoked(), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(cancelledB, 1);
  EXPECT_EQ(peersWhenRevoked, (std::vector<size_t>{1, 0}));
  owner.join();
}

// A task that overruns its cancelled context (a dispatcher that does not
// look at it) holds neither going offline nor the redial; it is joined when
// Run returns.
TEST_F(LinkFrames, AnOverrunningTaskHoldsNeitherOfflineNorTheRedial) {
  base::Event release;
  std::atomic<bool> overran{false};
  opts_.answerer.answer = [&](Link&, const base::Context& ctx, std::shared_ptr<TrickleSession>, Frame) {
    ctx.Done().Wait();
    release.WaitUntil(base::SteadyClock::now() + 20s);
    overran = true;
  };
  Start();
  auto s = AcceptReady();
  ASSERT_TRUE(s);
  s->Send(Offer(false));
  auto l = NextLink();
  ASSERT_TRUE(l);
  for (int i = 0; i < 400 && l->tasksDone(); ++i) std::this_thread::sleep_for(5ms);
  l.reset();
  const auto dropped = std::chrono::steady_clock::now();
  s->Drop();
  EXPECT_EQ(NextOnline(2s), false);
  auto again = AcceptReady();
  EXPECT_TRUE(again) << "no redial while the task overran";
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 3s);
  EXPECT_FALSE(overran.load());
  release.Set();
  Stop();
  EXPECT_TRUE(overran.load());
}

TEST_F(LinkFrames, ConnectionEndClosesEveryPeerBeforeGoingOffline) {
  std::atomic<int> closed{0};
  std::atomic<int> closedAtOffline{-1};
  host_.Online = [&](bool on) {
    if (!on) closedAtOffline = closed.load();
    (void)online_.TrySend(on);
  };
  Start();
  auto s = AcceptReady();
  ASSERT_TRUE(s);
  auto l = NextLink();
  ASSERT_TRUE(l);
  auto p1 = l->peers().enter("a", [&] { ++closed; });
  auto p2 = l->peers().enter("b", [&] { ++closed; });
  int cancelled = 0;
  ASSERT_TRUE(l->negotiations().add(std::string(32, 'c'), std::make_shared<TrickleSession>("c", [&] { ++cancelled; })));
  s->Drop();
  EXPECT_EQ(NextOnline(), false);
  EXPECT_EQ(closedAtOffline.load(), 2);
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(l->context().Ended());
  p1.release();
  p2.release();
}

}  // namespace
}  // namespace zarn::transport
