// The front-end's transport script against the real remote link: headless
// Chromium loads the bundled page from the fake control service's origin
// and reaches the host over "zarn.v1", both ways of connecting, requests of
// every class, a cancelled read, and the link's end.
#include <gtest/gtest.h>

#include "tests/e2e/transport/remote_fixture.h"

namespace zarn::e2e {
namespace {

class WebClient : public JsonChild {
 public:
  explicit WebClient(const std::string& origin) : JsonChild({ZARN_NODE, ZARN_WEB_CLIENT, origin}) {
    ready_ = WaitFor("ready", 60s).has_value();
  }
  bool ready() const { return ready_; }

  // The reply of one call: {"data"} or {"error"}.
  bj::object Call(const std::string& op, bj::object params = {}, bj::object opts = {}) {
    auto r = Do({{"cmd", "call"}, {"op", op}, {"params", std::move(params)}, {"opts", std::move(opts)}}, "reply");
    return r ? *r : bj::object{{"error", "no reply: " + last_error()}};
  }

 private:
  bool ready_ = false;
};

std::string Config(bool trickle) {
  return bj::serialize(bj::object{{"trickle", trickle}, {"logins", bj::object{{kLogin, true}}}, {"webLogin", kLogin}});
}

class WebTransport : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!BrowserAvailable()) GTEST_SKIP() << "/usr/bin/chromium is not installed";
    svc_ = std::make_unique<ControlService>(Config(GetParam()), ZARN_CONTROL_SERVICE,
                                            std::vector<std::string>{"--web-root", ZARN_WEB_ROOT});
    ASSERT_TRUE(svc_->ok());
    host_ = std::make_unique<RemoteHost>(*svc_);
    ASSERT_TRUE(host_->WaitOnline());
    page_ = std::make_unique<WebClient>(svc_->origin());
    ASSERT_TRUE(page_->ready()) << "Chromium did not start";
    // The device list tells the script whether the device takes trickle candidates.
    bj::object devices = page_->Call("devices");
    ASSERT_TRUE(devices.contains("data")) << bj::serialize(devices);
    bj::object connected = page_->Call("connect", {{"id", kDevice}});
    ASSERT_EQ(bj::serialize(connected), R"({"type":"reply","data":{"id":")" + kDevice + R"(","online":true}})");
    ASSERT_TRUE(host_->WaitLog(1));
    // The way the script took: "negotiate" with candidates, or one "connect".
    auto st = page_->Do({{"cmd", "control"}, {"url", svc_->control("/test/state")}}, "control");
    ASSERT_TRUE(st);
    std::string ops = bj::serialize((*st)["body"].at("accountOps"));
    EXPECT_EQ(ops.find("\"negotiate\"") != std::string::npos, GetParam()) << ops;
    EXPECT_EQ(ops.find("\"connect\"") != std::string::npos, !GetParam()) << ops;
    if (GetParam()) EXPECT_NE(ops.find("\"icePull\""), std::string::npos) << ops;
  }
  void TearDown() override {
    page_.reset();
    host_.reset();
    svc_.reset();
  }

  std::unique_ptr<ControlService> svc_;
  std::unique_ptr<RemoteHost> host_;
  std::unique_ptr<WebClient> page_;
};

TEST_P(WebTransport, RequestsOfEveryClassGetTheirReplies) {
  EXPECT_EQ(page_->Call("status")["data"].at("login"), bj::value(kLogin));
  bj::object echo = page_->Call("echo", {{"text", "你好 <b>"}, {"n", 3}});
  EXPECT_EQ(bj::serialize(echo["data"]), R"({"text":"你好 <b>","n":3})");
  // A reply of many pieces (class 2) and a low-priority read (class 4).
  bj::object blob = page_->Call("attachment", {{"bytes", 300000}});
  ASSERT_TRUE(blob.contains("data")) << bj::serialize(blob).substr(0, 200);
  EXPECT_EQ(blob["data"].at("blob").as_string(), Dispatcher::Blob(300000));
  EXPECT_EQ(page_->Call("attachment", {{"bytes", 10}}, {{"lowPriority", true}})["data"].at("blob"),
            bj::value(Dispatcher::Blob(10)));
  // A control op (class 0) and a mutation (class 1) carry the host's error.
  EXPECT_EQ(page_->Call("stop", {{"threadId", "t"}})["error"], bj::value("未知操作"));
  EXPECT_EQ(page_->Call("rename", {{"threadId", "t"}})["error"], bj::value("未知操作"));
  // A request body of many pieces.
  std::string big(100000, 'x');
  EXPECT_EQ(page_->Call("echo", {{"big", big}})["data"].at("big"), bj::value(big));
}

TEST_P(WebTransport, ACancelledReadEndsOnTheHost) {
  page_->Call("status");  // learns that the host takes "cancelRead"
  ASSERT_TRUE(page_->Do({{"cmd", "start"}, {"key", "r"}, {"op", "thread"}, {"params", {{"hold", true}}}}, "started"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  auto held = host_->dispatcher.held->Recv(ctx);
  ASSERT_TRUE(held.ok() && held->has_value()) << "the read never reached the host";
  ASSERT_TRUE(page_->Do({{"cmd", "cancel"}, {"key", "r"}}, "cancelled"));
  auto out = page_->Do({{"cmd", "outcome"}, {"key", "r"}}, "outcome");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["error"], bj::value("已取消读取"));
  auto released = host_->dispatcher.released->Recv(ctx);
  cancel();
  EXPECT_TRUE(released.ok() && released->has_value()) << "the host's task was not cancelled";
  EXPECT_EQ(page_->Call("status")["data"].at("ready"), bj::value(true)) << "the link goes on";
}

TEST_P(WebTransport, TheLinksEndFailsWhatIsInFlightAndIsReported) {
  ASSERT_TRUE(page_->Do({{"cmd", "start"}, {"key", "r"}, {"op", "thread"}, {"params", {{"hold", true}}}}, "started"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  auto held = host_->dispatcher.held->Recv(ctx);
  cancel();
  ASSERT_TRUE(held.ok() && held->has_value());
  host_.reset();  // the PC goes away
  auto out = page_->Do({{"cmd", "outcome"}, {"key", "r"}}, "outcome", 30s);
  ASSERT_TRUE(out) << page_->last_error();
  std::string err(bj::value_to<std::string>((*out)["error"]));
  EXPECT_TRUE(err == "连接中断，请核对后重试" || err == "连接已断开，已提交的操作请先核实") << err;
  auto state = page_->WaitFor("state", 30s);
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)["state"] == "interrupted" || (*state)["state"] == "closed");
  EXPECT_EQ(page_->Call("status")["error"], bj::value("请先连接电脑"));
}

INSTANTIATE_TEST_SUITE_P(Ways, WebTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Trickle" : "Full"; });

}  // namespace
}  // namespace zarn::e2e
