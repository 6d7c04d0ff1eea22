// Answering offers over a loopback signalling link, with a scripted WebRTC
// stack: the login check first, full and trickle answers with their timing,
// the numbering and limits of the candidate exchange, the one accepted
// channel, and the pairing of Connections whichever way a peer ends.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>

#include "core/base/encoding.h"
#include "core/transport/internal/answer_stack.h"
#include "core/transport/piece.h"
#include "core/transport/testing/fake_stack.h"
#include "core/transport/testing/link_fixture.h"

namespace zarn::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace bj = boost::json;

const std::string kLogin = "alice@example.com";
const std::string kOfferSdp = R"({"type":"offer","sdp":"v=0 offer"})";

std::string Str(const bj::object& o, const char* key);

// The control service's side: answers every login check (valid while the
// login is allowed) and keeps the other frames for the test.
class Service {
 public:
  Service(std::shared_ptr<PeerSession> s) : s_(std::move(s)) {
    reader_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto text = s_->Next(20ms);
        if (!text) continue;
        bj::object f = bj::parse(*text).as_object();
        if (Str(f, "Type") == "check") {
          ++checks;
          bool ok = allowed.load() && Str(f, "Login") == kLogin;
          s_->Send(bj::object{{"Type", "checked"}, {"ID", f["ID"]}, {"Valid", ok}});
        } else {
          (void)frames_.TrySend(std::move(f));
        }
      }
    });
  }

  void Send(const bj::object& f) { s_->Send(f); }
  PeerSession& session() { return *s_; }

  // The next frame of this type; others wait for their turn.
  std::optional<bj::object> Next(const std::string& type, std::chrono::milliseconds timeout = 3s) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (Str(*it, "Type") == type) {
        bj::object f = std::move(*it);
        backlog_.erase(it);
        return f;
      }
    }
    auto deadline = base::SteadyClock::now() + timeout;
    while (base::SteadyClock::now() < deadline) {
      auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
      auto r = frames_.Recv(ctx);
      cancel();
      if (!r.ok() || !r->has_value()) break;
      if (Str(**r, "Type") == type) return std::move(**r);
      backlog_.push_back(std::move(**r));
    }
    return std::nullopt;
  }

  std::atomic<bool> allowed{true};
  std::atomic<int> checks{0};

 private:
  std::shared_ptr<PeerSession> s_;
  base::Channel<bj::object> frames_{1 << 12};
  std::deque<bj::object> backlog_;
  std::jthread reader_;
};

std::string Str(const bj::object& o, const char* key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bj::object Offer(const std::string& id, bool trickle, const std::string& sdp = kOfferSdp,
                 const std::string& login = kLogin) {
  return {{"Type", "offer"}, {"ID", id}, {"Login", login}, {"SDP", sdp}, {"Trickle", trickle}};
}

bj::object Batch(const std::string& id, int64_t from, const std::vector<std::string>& lines, bool done,
                 const std::string& login = kLogin) {
  bj::array c;
  for (const auto& l : lines) c.emplace_back(l);
  return {{"Type", "iceBatch"}, {"ID", id}, {"Login", login}, {"From", from}, {"Candidates", c}, {"Done", done}};
}

std::string Line(int n) { return "candidate:" + std::to_string(n) + " 1 udp 2113937151 127.0.0.1 5000 typ host"; }

std::string NegotiationId(int n) {
  std::string id = "negotiation-" + std::to_string(n);
  return id + std::string(32 - id.size(), 'x');
}

class Answering : public LinkFixture {
 public:
  Answering() {
    host_.Connections = [this](int64_t n) { Record(n > 0 ? "+1" : "-1"); };
    host_.Disconnected = [this](const std::string& login) { Record("gone:" + login); };
    host_.Dispatch = [](const base::Context&, const std::string& login, const std::string& op,
                        const base::json::Object&) -> base::Result<base::json::Value> {
      return base::json::Value(base::json::Object{{"op", op}, {"login", login}});
    };
    options_.channel_open = 2s;
    options_.trickle_window = 5s;
  }

  // Runs the host with the options as they stand and makes the connection ready.
  void Connect(bool trickle = false) {
    opts_.answerer = internal::AnswererOn(options_, stack_.factory());
    Start();
    auto s = AcceptReady(trickle);
    ASSERT_TRUE(s);
    link_ = NextLink();
    ASSERT_TRUE(link_);
    service_ = std::make_unique<Service>(std::move(s));
  }

  // Offer, answer and an open "zarn.v1": the peer and its channel.
  std::pair<std::shared_ptr<FakePeer>, std::shared_ptr<FakeChannel>> Opened(const std::string& id, bool trickle) {
    service_->Send(Offer(id, trickle));
    auto peer = stack_.Next();
    if (!peer || !service_->Next("answer")) return {};
    auto ch = peer->Announce("zarn.v1");
    ch->Open();
    WaitLog(1);
    return {peer, ch};
  }

  void Record(std::string s) {
    base::MutexLock lock(log_mu_);
    log_.push_back(std::move(s));
  }
  std::vector<std::string> Log() {
    base::MutexLock lock(log_mu_);
    return log_;
  }
  void WaitLog(size_t n, std::chrono::milliseconds timeout = 3s) {
    auto deadline = base::SteadyClock::now() + timeout;
    while (Log().size() < n && base::SteadyClock::now() < deadline) std::this_thread::sleep_for(2ms);
  }

  void TearDown() override {
    service_.reset();
    LinkFixture::TearDown();
  }

  AnswerOptions options_;
  FakeStack stack_;
  std::shared_ptr<link> link_;
  std::unique_ptr<Service> service_;
  base::Mutex log_mu_;
  std::vector<std::string> log_ ZARN_GUARDED_BY(log_mu_);
};

std::vector<std::string> Keys(const bj::object& o) {
  std::vector<std::string> k;
  for (const auto& m : o) k.emplace_back(m.key());
  return k;
}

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
  EXPECT_EQ(service_->checks.load(), 1);
}

TEST_F(Answering, DropsWhatItCannotAnswer) {
  struct Case {
    const char* name;
    bool trickle;
    std::string sdp;
    bool allowed;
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
    std::string id = NegotiationId(n++);
    service_->Send(Offer(id, c.trickle, c.sdp));
    if (c.peer_made) {
      auto peer = stack_.Next();
      ASSERT_TRUE(peer);
      EXPECT_TRUE(peer->WaitClosed());
    }
    auto answer = service_->Next("answer", c.denied ? 3s : 300ms);
    if (c.denied) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, (bj::object{{"Type", "answer"}, {"ID", id}, {"Denied", true}}));
    } else {
      EXPECT_FALSE(answer);
    }
    EXPECT_EQ(stack_.Made(), 0u);
  }
  EXPECT_EQ(Log(), std::vector<std::string>{});
}

TEST_F(Answering, TrickleAnswersAtOnceAndNumbersItsCandidates) {
  Connect(/*trickle=*/true);
  const std::string id = NegotiationId(1);
  service_->Send(Offer(id, true));
  auto peer = stack_.Next();
  ASSERT_TRUE(peer);
  auto answer = service_->Next("answer");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(peer->trickle);
  EXPECT_EQ(bj::parse((*answer)["SDP"].as_string()).at("sdp"), "v=0 trickle");
  EXPECT_FALSE((*answer)["Timing"].as_object().contains("firstCandidateMs"));
  EXPECT_LT((*answer)["Timing"].at("gatherMs").as_int64(), 1000);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer->Candidate(Line(i)));
  ASSERT_TRUE(peer->Candidate(""));
  for (int i = 0; i <= 3; ++i) {
    auto c = service_->Next("iceCandidate");
    ASSERT_TRUE(c);
    EXPECT_EQ(Keys(*c), (std::vector<std::string>{"Type", "ID", "Login", "From", "Candidate", "Done", "Elapsed"}));
    EXPECT_EQ(Str(*c, "ID"), id);
    EXPECT_EQ(Str(*c, "Login"), kLogin);
    EXPECT_EQ((*c)["From"], i);
    EXPECT_EQ(Str(*c, "Candidate"), i < 3 ? Line(i) : "");
    EXPECT_EQ((*c)["Done"], i == 3);
    EXPECT_GE((*c)["Elapsed"].as_int64(), 0);
  }
}

TEST_F(Answering, LocalCandidatesOverTheLimitsEndThePeer) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    size_t sent;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back(Line(i));
  const Case cases[] = {
      {"a 65th line", many, 64},
      {"a line over 2,048 bytes", {Line(0), "candidate:" + std::string(2039, 'a')}, 1},
  };
  options_.channel_open = 20s;  // only the limits end these peers
  Connect(/*trickle=*/true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->Send(Offer(NegotiationId(n++), true));
    auto peer = stack_.Next();
    ASSERT_TRUE(peer && service_->Next("answer"));
    for (const auto& line : c.lines) peer->Candidate(line);
    EXPECT_TRUE(peer->WaitClosed());
    for (size_t i = 0; i < c.sent; ++i) ASSERT_TRUE(service_->Next("iceCandidate")) << i;
    EXPECT_FALSE(service_->Next("iceCandidate", 100ms));
  }
}

TEST_F(Answering, ClientBatchesAreCheckedInOrderAndWithinLimits) {
  struct Step {
    int64_t from;
    std::vector<std::string> lines;
    bool done = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool cancelled;
    std::vector<std::string> added;
    bool refuse = false;
  };
  std::vector<std::string> l64, big;
  for (int i = 0; i < 64; ++i) l64.push_back(Line(i));
  for (int i = 0; i < 33; ++i) big.push_back("candidate:" + std::to_string(i) + std::string(1990, 'a'));
  const Case cases[] = {
      {"in order", {{0, {Line(0), Line(1), Line(2)}}, {3, {Line(3)}, true}}, false,
       {Line(0), Line(1), Line(2), Line(3), ""}},
      {"From out of order", {{0, {Line(0), Line(1), Line(2)}}, {2, {Line(3)}}}, true,
       {Line(0), Line(1), Line(2)}},
      {"a repeated line counts but is added once", {{0, {Line(0), Line(0)}}, {2, {Line(1)}, true}}, false,
       {Line(0), Line(1), ""}},
      {"64 lines, then a 65th", {{0, l64, false}, {64, {Line(99)}}}, true, l64},
      {"not a candidate line", {{0, {"cand"}}}, true, {}},
      {"a line with CR", {{0, {Line(0) + "\r"}}}, true, {}},
      {"a line with NUL", {{0, {Line(0) + std::string(1, '\0')}}}, true, {}},
      {"a line over 2,048 bytes", {{0, {"candidate:" + std::string(2039, 'a')}}}, true, {}},
      {"over 65,536 bytes in all", {{0, big}}, true,
       std::vector<std::string>(big.begin(), big.begin() + 32)},
      {"the stack refuses a line", {{0, {Line(0)}}}, true, {}, true},
  };
  options_.channel_open = 20s;
  Connect(/*trickle=*/true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NegotiationId(n++);
    service_->Send(Offer(id, true));
    auto peer = stack_.Next();
    ASSERT_TRUE(peer && service_->Next("answer"));
    peer->refuse_remote = c.refuse;
    for (const Step& s : c.steps) service_->Send(Batch(id, s.from, s.lines, s.done));
    if (c.cancelled) {
      EXPECT_TRUE(peer->WaitClosed());
    } else {
      auto deadline = base::SteadyClock::now() + 3s;
      while (peer->Remote().size() < c.added.size() && base::SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_FALSE(peer->closed.IsSet());
    }
    EXPECT_EQ(peer->Remote(), c.added);
  }
}

TEST_F(Answering, TrickleOffersAndBatchesThatAreIgnored) {
  Connect(/*trickle=*/true);
  const std::string id = NegotiationId(7);
  service_->Send(Offer(std::string(31, 'x'), true));        // id not 32 bytes
  service_->Send(Offer(NegotiationId(8), true, kOfferSdp, ""));  // no login
  service_->Send(Offer(id, true));
  auto peer = stack_.Next();
  ASSERT_TRUE(peer && service_->Next("answer"));
  service_->Send(Offer(id, true));  // the first negotiation under an id stands
  service_->Send(Batch(id, 0, {Line(0)}, false, "mallory@example.com"));
  service_->Send(Batch(NegotiationId(9), 0, {Line(1)}, false));
  service_->Send(Batch(id, 0, {Line(2)}, false));
  auto deadline = base::SteadyClock::now() + 3s;
  while (peer->Remote().empty() && base::SteadyClock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(peer->Remote(), std::vector<std::string>{Line(2)});
  EXPECT_EQ(stack_.Made(), 0u);
  EXPECT_EQ(service_->checks.load(), 1);
  EXPECT_EQ(link_->negotiations().size(), 1u);
}

TEST_F(Answering, TheWindowEndsTheNegotiationButNotThePeer) {
  options_.trickle_window = 200ms;
  Connect(/*trickle=*/true);
  const std::string id = NegotiationId(1);
  auto [peer, ch] = Opened(id, true);
  ASSERT_TRUE(peer);
  auto deadline = base::SteadyClock::now() + 3s;
  while (link_->negotiations().size() > 0 && base::SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(link_->negotiations().size(), 0u);
  service_->Send(bj::object{{"Type", "iceAbort"}, {"ID", id}, {"Login", kLogin}});  // nobody listens now
  EXPECT_FALSE(peer->WaitClosed(200ms));
  EXPECT_EQ(Log(), std::vector<std::string>{"+1"});
}

TEST_F(Answering, OnlyTheFirstZarnChannelIsAcceptedAndItCarriesRequests) {
  Connect();
  service_->Send(Offer("full-1", false));
  auto peer = stack_.Next();
  ASSERT_TRUE(peer && service_->Next("answer"));
  auto other = peer->Announce("chat");
  auto first = peer->Announce("zarn.v1");
  auto second = peer->Announce("zarn.v1");
  EXPECT_TRUE(other->closed_by_us.IsSet());
  EXPECT_TRUE(second->closed_by_us.IsSet());
  EXPECT_FALSE(first->closed_by_us.IsSet());
  first->Open();

  const std::string rid(32, 'a');
  first->Deliver(bj::serialize(bj::object{
      {"id", rid}, {"chunk", base::Base64Encode(R"({"op":"status","params":{}})")}, {"last", true}}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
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
  EXPECT_FALSE(peer->closed.IsSet());
}

TEST_F(Answering, EveryEndOfAnOpenedPeerReportsOnceEachWay) {
  struct Case {
    const char* name;
    bool trickle;
    std::function<void(Answering&, FakePeer&, FakeChannel&, const std::string& id)> end;
    bool told;  // we close the channel, so that the client hears of the end at once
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
    ASSERT_TRUE(peer->State(rtc::State::kDisconnected));  // may still recover
    EXPECT_FALSE(peer->WaitClosed(50ms));
    c.end(*this, *peer, *ch, id);
    EXPECT_TRUE(peer->WaitClosed());
    WaitLog(3);
    std::this_thread::sleep_for(20ms);  // no late second report
    EXPECT_EQ(Log(), (std::vector<std::string>{"+1", "gone:" + kLogin, "-1"}));
    EXPECT_EQ(link_->peers().size(), 0u);
    EXPECT_EQ(ch->closed_by_us.IsSet(), c.told);
    service_.reset();
    link_.reset();
  }
}

TEST_F(Answering, APeerWhoseChannelNeverOpensIsClosedUnreported) {
  options_.channel_open = 200ms;
  Connect();
  service_->Send(Offer("full-1", false));
  auto peer = stack_.Next();
  ASSERT_TRUE(peer && service_->Next("answer"));
  peer->Announce("zarn.v1");  // announced, never open
  EXPECT_TRUE(peer->WaitClosed());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Log(), std::vector<std::string>{});
  EXPECT_EQ(link_->peers().size(), 0u);
}

}  // namespace
}  // namespace zarn::transport
