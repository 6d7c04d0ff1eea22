// The remote link end to end: headless Chromium opens "zarn.v1" through
// the fake control service, the full way and the trickle way (and through
// coturn for a relay candidate), sends requests in pieces as the browser
// client does, gets the test dispatcher's replies, cancels a read, and the
// host sees the peer end when the page goes or the login is revoked.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/crypto.h"
#include "tests/e2e/transport/remote_fixture.h"

namespace zarn::e2e {
namespace {

constexpr size_t kBig = 20 * 1024 * 1024;

std::vector<std::string> Keys(const bj::value& v) {
  std::vector<std::string> k;
  if (v.is_object()) {
    for (const auto& m : v.as_object()) k.emplace_back(m.key());
  }
  std::sort(k.begin(), k.end());
  return k;
}

class RemoteLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BrowserAvailable()) GTEST_SKIP() << "/usr/bin/chromium is not installed";
  }

  // Service, host and page, connected; the answer's timing.
  void Open(bool trickle, bj::array ice = {}, bool relay_only = false) {
    svc_ = std::make_unique<ControlService>(Config(trickle));
    ASSERT_TRUE(svc_->ok()) << "the fake control service did not start";
    host_ = std::make_unique<RemoteHost>(*svc_);
    ASSERT_TRUE(host_->WaitOnline());
    page_ = std::make_unique<RemoteClient>();
    ASSERT_TRUE(page_->ready()) << "Chromium did not start";
    auto connected = page_->Do(Connect(*svc_, trickle, std::move(ice), relay_only), "connected");
    ASSERT_TRUE(connected) << page_->last_error();
    timing_ = (*connected)["timing"].as_object();
    ASSERT_TRUE(host_->WaitLog(1));
    EXPECT_EQ(host_->Log(), std::vector<std::string>{"+1"});
  }

  // A status call works and says that reads may be cancelled.
  void ExpectStatus() {
    auto r = page_->Do(Call("status"), "reply");
    ASSERT_TRUE(r) << page_->last_error();
    const bj::value& data = (*r)["reply"].at("data");
    EXPECT_EQ(data.at("cancelRead"), true);
    EXPECT_EQ(data.at("login"), bj::value(kLogin));
    EXPECT_EQ(Keys((*r)["timing"]),
              (std::vector<std::string>{"dispatchMs", "marshalMs", "queueMs", "sendMs", "verifyMs"}));
  }

  void ExpectEnded() {
    ASSERT_TRUE(host_->WaitLog(3, 15s)) << "the host did not see the peer end";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host_->Log(), (std::vector<std::string>{"+1", "gone:" + kLogin, "-1"}));
    EXPECT_EQ(host_->Peers(), 0u);
  }

  void TearDown() override {
    page_.reset();
    host_.reset();
    svc_.reset();
  }

  std::unique_ptr<ControlService> svc_;
  std::unique_ptr<RemoteHost> host_;
  std::unique_ptr<RemoteClient> page_;
  bj::object timing_;
};

TEST_F(RemoteLink, FullWayCarriesRequestsOfEverySizeAndEndsWithThePage) {
  Open(/*trickle=*/false);
  EXPECT_EQ(Keys(timing_), (std::vector<std::string>{"firstCandidateMs", "gatherMs", "setupMs", "verifyMs"}));
  EXPECT_LE(timing_["gatherMs"].as_int64(), 6500);
  ExpectStatus();

  // A request of five pieces and its reply of as many.
  std::string text = Dispatcher::Blob(50'000);
  auto echo = page_->Do(Call("echo", {{"text", text}}), "reply");
  ASSERT_TRUE(echo) << page_->last_error();
  EXPECT_EQ((*echo)["reply"].at("data").at("text"), bj::value(text));
  EXPECT_EQ((*echo)["frames"], 5);

  auto big = page_->Do(Call("attachment", {{"bytes", kBig}}, {{"summary", true}}), "reply", 120s);
  ASSERT_TRUE(big) << page_->last_error();
  std::string want = Dispatcher::Reply(kBig);
  EXPECT_EQ((*big)["bytes"].to_number<size_t>(), want.size());
  EXPECT_EQ((*big)["frames"].to_number<size_t>(), (want.size() + 11'999) / 12'000);
  EXPECT_EQ(Str(*big, "sha256"), base::digest(want));

  // A running read cancelled: the dispatcher sees its context end and no
  // reply piece follows.
  auto started = page_->Do({{"cmd", "start"}, {"op", "thread"}, {"params", {{"hold", true}}}}, "started");
  ASSERT_TRUE(started) << page_->last_error();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto held = host_->dispatcher.held->Recv(ctx);
  ASSERT_TRUE(held.ok() && held->has_value());
  ASSERT_TRUE(page_->Do({{"cmd", "cancel"}, {"id", (*started)["id"]}}, "cancelled"));
  auto released = host_->dispatcher.released->Recv(ctx);
  cancel();
  EXPECT_TRUE(released.ok() && released->has_value()) << "the read was not cancelled";
  ExpectStatus();
  auto stray = page_->Do({{"cmd", "stray"}}, "stray");
  ASSERT_TRUE(stray);
  EXPECT_EQ((*stray)["count"], 0);

  ASSERT_TRUE(page_->Do({{"cmd", "closePage"}}, "pageClosed"));
  ExpectEnded();
}

TEST_F(RemoteLink, TrickleWayNumbersTheCandidatesAndARevocationEndsThePeer) {
  Open(/*trickle=*/true);
  EXPECT_LT(timing_["gatherMs"].as_int64(), 500);
  ExpectStatus();
  // Gathering ends a while after the channel opened: wait for the end marker.
  bj::array list;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    auto frames = page_->Do({{"cmd", "control"}, {"url", svc_->control("/test/frames?type=iceCandidate")}}, "control");
    ASSERT_TRUE(frames);
    list = (*frames)["body"].at("frames").as_array();
    if (!list.empty() && list.back().at("frame").at("Done") == true) break;
  }
  ASSERT_FALSE(list.empty());
  for (size_t i = 0; i < list.size(); ++i) {
    const bj::object& f = list[i].at("frame").as_object();
    bool last = i + 1 == list.size();
    EXPECT_EQ(f.at("From"), static_cast<int64_t>(i));
    EXPECT_EQ(f.at("Done"), last);
    EXPECT_EQ(f.at("Candidate").as_string().empty(), last);
  }

  ASSERT_TRUE(page_->Do({{"cmd", "control"}, {"url", svc_->control("/test/revoke")}, {"method", "POST"},
                         {"body", {{"login", kLogin}}}},
                        "control"));
  auto revoked = Clock::now();
  ExpectEnded();
  EXPECT_TRUE(page_->WaitFor("closed", 5s)) << "the page's channel stayed open";
  std::printf("[ measured ] revocation reached the page after %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - revoked).count());
}

// A peer the host closes while a long reply is still queued: the page must
// see its channel close at once, not when its ICE checks give up.
TEST_F(RemoteLink, APeerClosedWithAReplyQueuedIsSeenClosedAtOnce) {
  Open(/*trickle=*/false);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      const size_t before = host_->Log().size();
      auto connected = page_->Do(Connect(*svc_, false), "connected");
      ASSERT_TRUE(connected) << page_->last_error();
      ASSERT_TRUE(host_->WaitLog(before + 1));
    }
    auto started = page_->Do({{"cmd", "start"}, {"op", "attachment"}, {"params", {{"bytes", 60 * 1024 * 1024}}},
                              {"opts", {{"summary", true}}}},
                             "started");
    ASSERT_TRUE(started) << page_->last_error();
    auto pending = page_->Do({{"cmd", "outcome"}, {"id", (*started)["id"]}, {"ms", 400}}, "outcome");
    ASSERT_TRUE(pending);
    ASSERT_EQ(Str(*pending, "outcome"), "pending");  // the reply is streaming
    ASSERT_TRUE(page_->Do({{"cmd", "control"}, {"url", svc_->control("/test/revoke")}, {"method", "POST"},
                           {"body", {{"login", kLogin}}}},
                          "control"));
    auto revoked = Clock::now();
    EXPECT_TRUE(page_->WaitFor("closed", 3s)) << "the page's channel stayed open";
    std::printf("[ measured ] a close with a reply queued reached the page after %.0f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - revoked).count());
    ASSERT_TRUE(host_->WaitLog(3 * (i + 1), 15s));
  }
}

TEST_F(RemoteLink, RelayCandidateIsTimedInTheAnswer) {
  if (!TurnServer::Available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  TurnServer turn("zarn", "secret");
  ASSERT_NE(turn.port(), 0);
  ASSERT_TRUE(turn.WaitReady(10s)) << "turnserver did not start";
  bj::array ice{bj::object{{"urls", bj::array{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}},
                           {"username", "zarn"},
                           {"credential", "secret"}}};
  Open(/*trickle=*/false, ice, /*relay_only=*/true);
  ASSERT_TRUE(timing_.contains("firstRelayMs")) << bj::serialize(timing_);
  EXPECT_LE(timing_["firstCandidateMs"].as_int64(), timing_["firstRelayMs"].as_int64());
  ExpectStatus();
  ASSERT_TRUE(page_->Do({{"cmd", "closePage"}}, "pageClosed"));
  ExpectEnded();
}

}  // namespace
}  // namespace zarn::e2e
