// The connection loop over a loopback WebSocket: headers, registration,
// reconnects, the refusals that stop the loop, "ready", read deadlines and
// what ends a connection.
#include <gtest/gtest.h>

#include "core/net/testing/certs.h"
#include "core/transport/testing/link_fixture.h"

namespace zarn::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using LinkLoop = LinkFixture;

// The second connection must come without x-register, so the first "ready" is what settles
// registration, while the token goes out on both dials.
TEST_F(LinkLoop, DialsWithItsHeadersAndRegistersOnlyUntilTheFirstReady) {
  host_.Register = true;
  Start();
  auto first = AcceptReady();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->upgrade().target, "/v1/host");
  EXPECT_EQ(first->header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(first->header("x-device-id"), kDevice);
  EXPECT_EQ(first->header("x-zarn-trickle"), "1");
  EXPECT_EQ(first->header("x-register"), "1");

  // After "ready" a drop is an ordinary end and the loop dials again; the next test makes the same
  // drop before "ready" and the loop stops with errSignalLost.
  first->Drop();
  EXPECT_EQ(NextOnline(), false);
  auto second = AcceptReady();  // registration done: the loop goes on
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header("x-register"), "");
  EXPECT_EQ(second->header("authorization"), "Bearer " + kToken);
}

// With Register set and RetryRegistration left alone, one failed attempt is final. Status 0 fails
// after the upgrade was accepted, 500 and 404 fail the upgrade itself, hence the two different
// errors.
TEST_F(LinkLoop, PendingRegistrationWithoutRetryStopsAfterTheFirstAttempt) {
  struct Case {
    int status;  // 0: accepted, then dropped before "ready"
    const base::Sentinel* want;
  };
  for (Case c : {Case{0, &errSignalLost}, Case{500, &errConnect}, Case{404, &errConnect}}) {
    SCOPED_TRACE(c.status);
    // A new peer for each case, so the upgrade count checked at the end is 1 each time and not a
    // running total.
    peer_ = std::make_unique<ControlPeer>();
    peer_->SetStatus(c.status);
    host_.Register = true;
    Start();
    if (c.status == 0) {
      auto s = peer_->Accept();
      ASSERT_TRUE(s);
      s->Drop();
    }
    auto st = Result();
    ASSERT_TRUE(st && !st->ok());
    EXPECT_TRUE(base::Is(st->error(), *c.want)) << st->error().text();
    // Is() alone would also pass for a wrapped error; this requires the sentinel's bare text, with
    // no status or cause added.
    EXPECT_EQ(st->error().text(), c.want->text);
    EXPECT_EQ(NextOnline(), false);
    EXPECT_EQ(peer_->upgrades(), 1);
  }
}

TEST_F(LinkLoop, RetryRegistrationKeepsReconnecting) {
  host_.Register = true;
  host_.RetryRegistration = true;
  peer_->SetStatus(503);
  Start();
  // Three offline reports with no online one between them mean three failed attempts. The loop is
  // still running afterwards, so the upgrade count is only bounded from below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NextOnline(), false);
  EXPECT_FALSE(Result(50ms));
  EXPECT_GE(peer_->upgrades(), 3);
}

TEST_F(LinkLoop, RefusedHandshakeMeansAccessExpiredAndStops) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    peer_->SetStatus(status);
    // Even with retries of registration allowed, 401 and 403 are final, unlike the 503 above.
    host_.RetryRegistration = true;
    Start();
    auto st = Result();
    ASSERT_TRUE(st && !st->ok());
    EXPECT_TRUE(base::Is(st->error(), ErrAccessExpired));
    EXPECT_EQ(st->error().text(), "登录或设备登记已失效，请退出后重新登录");
    Stop();
    // One peer serves both turns and its count runs on: 1 after the 401, 2 after the 403, which is
    // a single dial for each run.
    EXPECT_EQ(peer_->upgrades(), status == 401 ? 1 : 2);
  }
}

TEST_F(LinkLoop, BadOriginFailsWithoutDialling) {
  Start("http://control.example");
  auto st = Result();
  ASSERT_TRUE(st && !st->ok());
  EXPECT_TRUE(base::Is(st->error(), errBadOrigin));
  EXPECT_EQ(peer_->upgrades(), 0);
  EXPECT_FALSE(NextOnline(20ms));  // not even a connection attempt to report
}

TEST_F(LinkLoop, ReadyForAnotherDeviceOrASecondReadyStopsTheLoop) {
  struct Case {
    const char* name;
    std::vector<boost::json::object> frames;
    bool online;
  };
  const Case cases[] = {
      {"other device", {Ready(std::string(40, 'e'))}, false},
      {"upper-case id", {Ready("0123456789ABCDEF0123456789abcdef01234567")}, false},
      {"second ready", {Ready(), Ready()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    auto s = peer_->Accept();
    ASSERT_TRUE(s);
    for (const auto& f : c.frames) s->Send(f);
    // The second-ready case is accepted first, so its online report has to be taken before the
    // offline one. A wrong id never gets that far: its first report is already offline, and
    // upper-case hex counts as a wrong id.
    if (c.online) {
      EXPECT_EQ(NextOnline(), true);
    }
    EXPECT_EQ(NextOnline(), false);
    auto st = Result();
    ASSERT_TRUE(st && !st->ok());
    EXPECT_TRUE(base::Is(st->error(), ErrAccessExpired));
    EXPECT_TRUE(s->WaitClosed());
  }
}

TEST_F(LinkLoop, CancelEndsTheConnectionAndRunReturnsTheContextError) {
  Start();
  auto s = AcceptReady();
  ASSERT_TRUE(s);
  run_.cancel();
  EXPECT_TRUE(s->WaitClosed());
  auto st = Result();
  ASSERT_TRUE(st && !st->ok());
  EXPECT_TRUE(base::Is(st->error(), base::kCanceled));
  EXPECT_EQ(NextOnline(), false);
}

// Which frames renew the read deadline, on either kind of connection.
TEST_F(LinkLoop, OnlyQualifyingFramesRenewTheReadDeadline) {
  opts_.timing.read = 150ms;
  struct Case {
    bool trickle;
    const char* type;
    bool renews;
  };
  // The same type can count on one kind of connection and not on the other: "checked" and "offer"
  // renew on a plain one but not with trickle, where "lease" does.
  const Case cases[] = {
      {false, "checked", true},  {false, "offer", true},     {false, "iceBatch", false},
      {false, "iceAbort", false}, {true, "lease", true},     {true, "checked", false},
      {true, "offer", false},     {true, "revoke", false},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.trickle ? " trickle" : " plain"));
    auto s = AcceptReady(c.trickle);
    ASSERT_TRUE(s);
    boost::json::object f{{"Type", c.type}, {"ID", "x"}, {"Login", "nobody"}};
    // 450 ms is three read deadlines of 150 ms, with a frame about every 30 ms. A type that renews
    // keeps the connection open throughout; with one that does not, the deadline runs out early in
    // the loop however many frames arrive.
    auto until = std::chrono::steady_clock::now() + 450ms;
    while (std::chrono::steady_clock::now() < until && !s->closed()) {
      s->Send(f);
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(s->closed(), !c.renews);
    // A connection kept alive has to be dropped by hand, or the loop would never dial again for
    // the next case.
    if (!s->closed()) s->Drop();
    EXPECT_EQ(NextOnline(), false);
  }
}

TEST_F(LinkLoop, MessagesThatDoNotDecodeOrAreTooBigEndTheConnection) {
  const std::string pad = R"({"Type":"lease","Pad":")";
  // The 2 taken off makes room for the closing quote and brace, so the whole message is exactly
  // kReadLimit bytes. The last case below takes off only 1 and is therefore one byte too long.
  const std::string fits = pad + std::string(kReadLimit - pad.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kReadLimit);
  const std::string cases[] = {
      "not json", "[1]", R"({"Type":"checked","Valid":"yes"})",
      pad + std::string(kReadLimit - pad.size() - 1, 'x') + "\"}",
  };
  Start();
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto s = AcceptReady();
    ASSERT_TRUE(s);
    s->Send(fits);  // the largest message allowed is read
    s->Send(text);
    EXPECT_TRUE(s->WaitClosed(2s));
    EXPECT_EQ(NextOnline(), false);
  }
  EXPECT_FALSE(Result(10ms));  // an ordinary end: the loop reconnects
}

TEST_F(LinkLoop, HttpsOriginDialsVerifiedWss) {
  net::testing::TestCa ca;
  // The certificate names the loopback host and address, and its issuer becomes the client's root;
  // both must be in place before Start.
  peer_ = std::make_unique<ControlPeer>(ca.Issue({"localhost"}, {"127.0.0.1"}));
  opts_.root_pem = ca.pem();
  Start();
  auto s = AcceptReady();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->upgrade().target, "/v1/host");
  EXPECT_EQ(s->header("authorization"), "Bearer " + kToken);
}

TEST_F(LinkLoop, SelfSignedServerNeverSeesTheToken) {
  peer_ = std::make_unique<ControlPeer>(net::testing::TestCa::SelfSigned({"localhost"}, {"127.0.0.1"}));
  host_.Register = true;  // stop after the first attempt
  Start();
  auto st = Result();
  ASSERT_TRUE(st && !st->ok());
  EXPECT_TRUE(base::Is(st->error(), errConnect));
  EXPECT_EQ(st->error().text(), "连接控制服务失败");
  // The certificate failure stays reachable through Is() although the text shows only the general
  // connect message. Zero upgrades then shows that no request, and so no authorization header,
  // arrived.
  EXPECT_TRUE(base::Is(st->error(), net::kErrCertificate));
  EXPECT_EQ(peer_->upgrades(), 0);
}

}  // namespace
}  // namespace zarn::transport
