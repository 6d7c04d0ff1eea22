// The signalling link against the Node fake control service: a peer
// written apart from our own networking, which refuses any frame whose
// keys or shapes are off.
#include <gtest/gtest.h>

#include "core/net/testing/certs.h"
#include "core/net/websocket.h"
#include "core/transport/testing/control_service.h"
#include "core/transport/testing/link_fixture.h"

namespace zarn::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace json = boost::json;

// Runs a real host loop against a separate control service. A test calls Boot first, because Start
// needs the origin of the running service, and may set host_ and opts_ in between. What the
// service saw is then read back through List and Get.
class ServiceLink : public LinkFixture {
 protected:
  ServiceLink() {
    // The base fixture's own peer gives way to svc_, which Boot creates.
    peer_.reset();
    opts_.timing.read = 3s;
  }

  void TearDown() override {
    // The host is stopped before the refusals are read, so the list covers the whole run. Any
    // refusal fails the test, even when its own expectations held; a service that never started
    // has no list to ask for.
    Stop();
    if (svc_ && svc_->ok()) {
      auto refusals = svc_->List("refusals");
      EXPECT_TRUE(refusals.empty()) << "the fake refused frames: " << base::json::Write(refusals);
    }
  }

  // May be called again within a test: the new service replaces the old one, with its own origin
  // and empty lists, so Start must be given the new origin.
  void Boot(const std::string& config = "{}", std::optional<net::testing::KeyPair> tls = std::nullopt) {
    svc_ = std::make_unique<ControlService>(ControlService::Options{config, std::move(tls)});
    ASSERT_TRUE(svc_->ok()) << "the fake control service did not start";
  }

  // Connections(2, 3000) queries "min=2&wait=3000", for a test that expects a connection still on
  // its way. The defaults ask for what is there now, which suits checks that no further connection
  // was made.
  json::array Connections(int min = 0, int waitMs = 0) {
    return svc_->List("connections", "min=" + std::to_string(min) + "&wait=" + std::to_string(waitMs));
  }

  std::unique_ptr<ControlService> svc_;
};

// Header names are looked up in lower case, whatever case the client sent them in.
std::string Header(const json::value& conn, const char* name) {
  return base::json::str(base::json::Find(&conn, "headers"), name);
}

TEST_F(ServiceLink, ConnectsRegistersAndReconnectsAfterADrop) {
  Boot();
  host_.Register = true;
  Start(svc_->origin());
  ASSERT_EQ(NextOnline(), true);
  auto first = Connections(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Header(first[0], "authorization"), "Bearer " + kToken);
  EXPECT_EQ(Header(first[0], "x-device-id"), kDevice);
  EXPECT_EQ(Header(first[0], "x-zarn-trickle"), "1");
  EXPECT_EQ(Header(first[0], "x-register"), "1");

  // The drop fails the read in Link::serve, which returns errSignalLost. Unlike ErrAccessExpired,
  // that leads to a redial, so the host goes offline and then online again.
  svc_->Post("/test/drop");
  EXPECT_EQ(NextOnline(), false);
  EXPECT_EQ(NextOnline(), true);
  auto both = Connections(2, 3000);
  ASSERT_EQ(both.size(), 2u);
  // The first "ready" made Link::act clear host_.Register, so the second dial must no longer ask
  // to register, while it still carries the token.
  EXPECT_EQ(Header(both[1], "x-register"), "");
  EXPECT_EQ(Header(both[1], "authorization"), "Bearer " + kToken);
}

TEST_F(ServiceLink, LeasesKeepTheConnectionAliveAndTheirAbsenceEndsIt) {
  // A lease every 100ms falls about four times into the 400ms read window, and each one moves the
  // deadline. The 1200ms of quiet below spans three windows, so a connection that ignored leases
  // would have ended by then.
  opts_.timing.read = 400ms;
  Boot(R"({"leaseMs":100})");
  Start(svc_->origin());
  ASSERT_EQ(NextOnline(), true);
  EXPECT_FALSE(NextOnline(1200ms)) << "the connection ended although leases came";
  EXPECT_EQ(Connections().size(), 1u);

  // Stops the leases. The last one may have come up to 100ms before this point, so the 400ms
  // deadline can fall as early as 300ms after t0; that is the lower bound checked below.
  svc_->Post("/test/lease", json::object{{"ms", 0}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(NextOnline(3s), false);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // Leases are turned on again so that the redialled connection is kept alive instead of running
  // into the same deadline.
  svc_->Post("/test/lease", json::object{{"ms", 100}});
  EXPECT_EQ(NextOnline(), true);  // reconnected
  EXPECT_GE(Connections(2, 3000).size(), 2u);
}

TEST_F(ServiceLink, LoginChecksGetTheServicesVerdict) {
  Boot(R"({"logins":{"good@x":true,"bad@x":false}})");
  Start(svc_->origin());
  auto l = NextLink();
  ASSERT_TRUE(l);
  ASSERT_EQ(NextOnline(), true);
  EXPECT_TRUE(l->verify(base::Context::Background(), "good@x"));
  EXPECT_FALSE(l->verify(base::Context::Background(), "bad@x"));
  // This login is not in the configured map; the service must not vouch for it.
  EXPECT_FALSE(l->verify(base::Context::Background(), "stranger@x"));
  // Three recorded frames show that every call really asked the service: verify also answers false
  // without sending anything when the link is inactive.
  auto checks = svc_->List("frames", "type=check&min=3&wait=2000");
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(base::json::str(base::json::Find(&checks[0], "frame"), "Login"), "good@x");

  // The login stays valid and only the answers stop, so a false here comes from the wait in verify
  // running out, not from a verdict.
  svc_->Configure({{"answerChecks", false}, {"logins", json::object{{"good@x", true}}}});
  EXPECT_FALSE(l->verify(base::Context::Background(), "good@x"));  // no verdict within the wait
}

TEST_F(ServiceLink, RevokeClosesThePeersOfThatLogin) {
  Boot();
  Start(svc_->origin());
  auto l = NextLink();
  ASSERT_TRUE(l);
  ASSERT_EQ(NextOnline(), true);
  std::atomic<int> closedA{0}, closedB{0};
  auto a = l->peers().enter("a@x", [&] { ++closedA; });
  auto b = l->peers().enter("b@x", [&] { ++closedB; });
  svc_->Post("/test/revoke", json::object{{"login", "a@x"}});
  // Polls for up to 2s (400 times 5ms), as the revocation is handled on the link's frame loop.
  for (int i = 0; i < 400 && closedA == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closedA.load(), 1);
  EXPECT_EQ(closedB.load(), 0);
  // The close callback has run, but the entry is still held, so the revocation task sits in
  // waitGone. It would give up after kRevokeCloseWait, 5s, well beyond this check.
  EXPECT_TRUE(Revoked().empty());  // told once the peer has ended
  // Releasing the entry ends the peer; waitGone then returns and the task calls host_.Revoke.
  a.release();
  for (int i = 0; i < 400 && Revoked().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Revoked(), std::vector<std::string>{"a@x"});
  b.release();
}

// Takes the project last, although it is the first field of the event, so that most calls can
// leave it out.
overview::Event Ev(const std::string& id, const std::string& status, int64_t at, std::string project = "") {
  return {std::move(project), id, status, at};
}

// Sorted, so that the comparisons do not depend on the order in which the service keeps its items.
std::vector<std::string> OverviewIds(ControlService& svc) {
  auto v = svc.Get("/test/overview");
  std::vector<std::string> ids;
  for (const auto& e : base::json::list(&v, "items")) ids.push_back(base::json::str(&e, "id"));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Both heartbeat modes must leave the service with the same overview. Full heartbeats carry
// sequence number 0 each time; delta ones count 1, 2 and have to name what went away.
TEST_F(ServiceLink, HeartbeatsFullAndDeltaBuildTheServicesOverview) {
  const std::string a = "thread-aaaaaaaaaa", b = "thread-bbbbbbbbbb", c = "thread-cccccccccc";
  host_.Updates = std::make_shared<base::Signal>();
  for (bool delta : {false, true}) {
    SCOPED_TRACE(delta ? "delta" : "full");
    Boot(delta ? R"({"delta":true})" : "{}");
    // The id with a dot is there to be left out: the overview below must hold only a and b.
    SetEvents({Ev(a, "running", 10, std::string(40, 'f')), Ev(b, "question", 5), Ev("bad.id", "running", 1)});
    Start(svc_->origin());
    ASSERT_EQ(NextOnline(), true);
    auto first = svc_->List("heartbeats", "min=1&wait=3000");
    ASSERT_GE(first.size(), 1u);
    EXPECT_EQ(base::json::number(&first[0], "seq"), delta ? 1 : 0);
    EXPECT_EQ(base::json::str(&first[0], "name"), "书房电脑");
    EXPECT_EQ(OverviewIds(*svc_), (std::vector<std::string>{a, b}));

    SetEvents({Ev(a, "completed", 11), Ev(c, "approval", 12)});
    host_.Updates->Notify();
    // With after=1 the first heartbeat is skipped, so second[0] is the one sent for the changed
    // events.
    auto second = svc_->List("heartbeats", "after=1&min=1&wait=3000");
    ASSERT_GE(second.size(), 1u);
    EXPECT_EQ(base::json::number(&second[0], "seq"), delta ? 2 : 0);
    // From {a, b} to {a, c}: a changed its status, c is new and b is gone. In delta mode b
    // disappears only because "removed" lists it.
    EXPECT_EQ(OverviewIds(*svc_), (std::vector<std::string>{a, c}));
    if (delta) {
      EXPECT_EQ(base::json::Write(*base::json::Find(&second[0], "removed")), R"([")" + b + R"("])");
    }
    // Ends this round's host before the next Boot replaces the service it is connected to.
    Stop();
  }
}

TEST_F(ServiceLink, RefusedCredentialsStopTheLoop) {
  struct Case {
    const char* name;
    std::string token, device;
    int status;
  };
  // Each case spoils one credential and keeps the other right, so the status tells which check
  // refused: 401 for the token, 403 for the device.
  const Case cases[] = {{"token", "wrong", kDevice, 401}, {"device", kToken, std::string(40, 'e'), 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boot();
    host_.Token = c.token;
    host_.ID = c.device;
    // Set to show that a refusal is final all the same: exactly one connection is recorded below.
    host_.RetryRegistration = true;
    Start(svc_->origin());
    auto st = Result();
    ASSERT_TRUE(st && !st->ok());
    EXPECT_TRUE(base::Is(st->error(), ErrAccessExpired));
    auto conns = Connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(base::json::number(&conns[0], "status"), c.status);
  }
}

TEST_F(ServiceLink, ReadyForAnotherDeviceStopsTheLoop) {
  // This id differs from host_.ID, so Link::act marks the access as expired and serve returns
  // ErrAccessExpired. The single connection shows that no redial follows.
  Boot(R"({"readyId":"ffffffffffffffffffffffffffffffffffffffff"})");
  Start(svc_->origin());
  auto st = Result();
  ASSERT_TRUE(st && !st->ok());
  EXPECT_TRUE(base::Is(st->error(), ErrAccessExpired));
  EXPECT_EQ(Connections().size(), 1u);
}

TEST_F(ServiceLink, TlsIsVerifiedAndASelfSignedServiceNeverSeesTheToken) {
  Boot("{}", net::testing::TestCa::SelfSigned({"localhost"}, {"127.0.0.1"}));
  host_.Register = true;  // one attempt only
  Start(svc_->origin());
  auto st = Result(15s);
  ASSERT_TRUE(st && !st->ok());
  EXPECT_TRUE(base::Is(st->error(), errConnect));
  EXPECT_EQ(st->error().text(), "连接控制服务失败");
  EXPECT_TRUE(Connections().empty()) << "the upgrade request (and its token) reached the service";
  auto state = svc_->Get("/test/state");
  // Shows that the dial did reach the service and broke off in the TLS handshake; without it, an
  // empty connection list could also mean that nothing was dialled.
  EXPECT_GE(base::json::number(&state, "tlsErrors"), 1);

  net::testing::TestCa ca;
  Boot("{}", ca.Issue({"localhost"}, {"127.0.0.1"}));
  // Same names as before, but the issuer is now among the trusted roots, which is the one
  // difference that lets the dial succeed.
  opts_.root_pem = ca.pem();
  Start(svc_->origin());
  ASSERT_EQ(NextOnline(), true);
  auto conns = Connections(1);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(Header(conns[0], "authorization"), "Bearer " + kToken);
}

// The fake relays a test page's trickle negotiation, and our outbound
// frames pass its strict shapes.
TEST_F(ServiceLink, RelaysOffersAnswersAndCandidatesBetweenPageAndHost) {
  // Link::act passes a trickle offer on only if "ready" announced a trickle connection, hence this
  // setting.
  Boot(R"({"trickle":true})");
  base::Channel<Frame> batches{16};
  opts_.answerer.beginTrickle = [](Link& l, const base::Context&, const Frame& offer) {
    EXPECT_EQ(offer.Login, "u@x");
    EXPECT_EQ(offer.SDP, R"({"type":"offer","sdp":"v=0\r\n"})");
    ASSERT_EQ(offer.ICE.size(), 1u);
    EXPECT_EQ(offer.ICE[0].urls, std::vector<std::string>{"turn:t.example:3478"});
    // The five timings appear on the page as verifyMs 1, setupMs 2, gatherMs 0 and
    // firstCandidateMs 3. The unset last one is left out rather than sent as null, while the 0 is
    // kept.
    EXPECT_TRUE(l.send(answerFrame(offer.ID, R"({"type":"answer","sdp":"v=0\r\n"})", {1, 2, 0, 3, std::nullopt})).ok());
    EXPECT_TRUE(l.send(iceCandidateFrame(offer.ID, offer.Login, 0, "candidate:1 1 udp 1 127.0.0.1 5000 typ host", 4)).ok());
    // An empty candidate ends the list. It takes the next index, 1 after 0, and reaches the page
    // with "done" set.
    EXPECT_TRUE(l.send(iceCandidateFrame(offer.ID, offer.Login, 1, "", 9)).ok());
  };
  opts_.answerer.passCandidates = [&](Link&, const Frame& f) { (void)batches.TrySend(f); };
  Start(svc_->origin());
  ASSERT_EQ(NextOnline(), true);

  net::DialOptions dial;
  // The page dials the loopback address, which a proxy from the environment must not intercept.
  dial.use_env_proxy = false;
  auto page = net::WebSocket::Dial(base::Context::Background(),
                                   "ws://127.0.0.1:" + std::to_string(svc_->control()) + "/test/client", dial);
  ASSERT_TRUE(page.ok()) << page.error().text();
  auto& ws = **page;
  auto write = [&](const json::object& m) {
    ASSERT_TRUE(ws.WriteText(base::Context::Background(), base::json::Write(m)).ok());
  };
  // A timeout, a closed connection or bad JSON gives an empty object, so the field comparisons in
  // the test report the failure.
  auto read = [&]() -> json::object {
    auto m = ws.Read(base::Context::Background(), std::chrono::steady_clock::now() + 5s);
    if (!m.ok()) return {};
    auto o = base::json::ParseObject(m->data);
    return o.ok() ? *o : json::object{};
  };
  // The page sends bare SDP, while the host sees it wrapped in a JSON text with its type. The
  // answer takes the reverse way: wrapped by the host, bare for the page.
  write({{"type", "offer"}, {"login", "u@x"}, {"sdp", "v=0\r\n"}, {"trickle", true},
         {"ice", json::array{json::object{{"urls", json::array{"turn:t.example:3478"}}, {"username", "u"},
                                          {"credential", "p"}}}}});
  auto offered = read();
  ASSERT_EQ(base::json::str(&offered, "type"), "offered") << base::json::Write(offered);
  const std::string id = base::json::str(&offered, "id");
  EXPECT_EQ(id.size(), 32u);

  auto answer = read();
  EXPECT_EQ(base::json::str(&answer, "type"), "answer");
  EXPECT_EQ(base::json::str(&answer, "id"), id);
  EXPECT_EQ(base::json::str(&answer, "sdp"), "v=0\r\n");
  EXPECT_EQ(base::json::Write(*base::json::Find(&answer, "timing")),
            R"({"verifyMs":1,"setupMs":2,"gatherMs":0,"firstCandidateMs":3})");
  auto c0 = read();
  EXPECT_EQ(base::json::str(&c0, "candidate"), "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  EXPECT_EQ(base::json::number(&c0, "from"), 0);
  EXPECT_FALSE(base::json::flag(&c0, "done"));
  auto end = read();
  EXPECT_EQ(base::json::str(&end, "candidate"), "");
  EXPECT_EQ(base::json::number(&end, "from"), 1);
  EXPECT_TRUE(base::json::flag(&end, "done"));

  // The page counts its own candidates from 0, apart from the host's indexes. It sends no login
  // here; the frames checked below carry "u@x", which the service knows from the offer.
  write({{"type", "candidates"}, {"id", id}, {"from", 0}, {"candidates", json::array{"candidate:2 1 udp 1 127.0.0.1 6000 typ host"}},
         {"done", true}});
  write({{"type", "abort"}, {"id", id}});
  // One limit of 5s covers both receives. The batch must come before the abort, as they were sent
  // in that order.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto batch = batches.Recv(ctx);
  ASSERT_TRUE(batch.ok() && batch->has_value());
  EXPECT_EQ((*batch)->Type, "iceBatch");
  EXPECT_EQ((*batch)->ID, id);
  EXPECT_EQ((*batch)->Login, "u@x");
  EXPECT_EQ((*batch)->From, 0);
  EXPECT_TRUE((*batch)->Done);
  EXPECT_EQ((*batch)->Candidates, std::vector<std::string>{"candidate:2 1 udp 1 127.0.0.1 6000 typ host"});
  auto abort = batches.Recv(ctx);
  ASSERT_TRUE(abort.ok() && abort->has_value());
  EXPECT_EQ((*abort)->Type, "iceAbort");
  EXPECT_EQ((*abort)->Login, "u@x");
  cancel();
  ws.Close();
}

// The fake itself: a frame with a key in the wrong case is refused and
// its connection closed, so that a test of ours cannot pass by accident.
TEST_F(ServiceLink, TheFakeRefusesFramesWithKeysOff) {
  // No host is started: the test dials by hand, because the host's own code would not build such
  // frames.
  Boot();
  net::DialOptions dial;
  dial.use_env_proxy = false;
  dial.headers = {{"Authorization", "Bearer " + kToken}, {"X-Device-ID", kDevice}};
  const std::string url = "ws://127.0.0.1:" + std::to_string(svc_->port()) + "/v1/host";
  // Each text has its own fault: a key in lower case, an id with upper-case digits, an extra key,
  // null items, a time given as a string, and an answer to an offer never made.
  const char* cases[] = {
      R"({"type":"check","ID":"0123456789abcdef0123456789abcdef01234567","Login":"u"})",
      R"({"Type":"check","ID":"0123456789ABCDEF0123456789abcdef01234567","Login":"u"})",
      R"({"Type":"check","ID":"0123456789abcdef0123456789abcdef01234567","Login":"u","Extra":1})",
      R"({"Type":"heartbeat","Name":"pc","Items":null,"Seq":0,"Removed":null})",
      R"({"Type":"heartbeat","Name":"pc","Items":[{"id":"abcdefghijklmnop","status":"running","updatedAt":"1"}],"Seq":0,"Removed":null})",
      R"({"Type":"answer","ID":"nobody-offered-this","Denied":true})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto ws = net::WebSocket::Dial(base::Context::Background(), url, dial);
    ASSERT_TRUE(ws.ok()) << ws.error().text();
    ASSERT_TRUE((*ws)->WriteText(base::Context::Background(), text).ok());
    // Frames until the close: "ready" first, then the refusal's close.
    bool closed = false;
    for (int i = 0; i < 10 && !closed; ++i) {
      closed = !(*ws)->Read(base::Context::Background(), std::chrono::steady_clock::now() + 5s).ok();
    }
    EXPECT_TRUE(closed);
  }
  // One refusal for each text, so no connection was closed for another reason.
  EXPECT_EQ(svc_->List("refusals").size(), std::size(cases));
  // Clears the refusals provoked here; TearDown would otherwise fail the test over them.
  svc_->Post("/test/reset");
}

}  // namespace
}  // namespace zarn::transport
