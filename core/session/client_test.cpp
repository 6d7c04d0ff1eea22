/*
 * Tests line decoding, the client's request and shutdown paths, the error texts and the
 * environment filter. The client tests run a fake Codex process that follows a JSON script, set
 * before Start(), which returns after the handshake. Hooks run on the client's reader thread, so
 * tests collect under a mutex and wait on an event, or poll the fake's log of received lines,
 * before they compare.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/base/json.h"
#include "core/session/internal/client.h"
#include "core/session/errors.h"
#include "core/session/internal/pipe_wire.h"
#include "core/session/executable.h"
#include "core/session/testing/session_fixture.h"
#include "core/sys/process.h"

namespace zarn::session {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;


class AppServerClient : public testing::EngineFixture {
 protected:
  // Returns null if the handshake fails, after recording the failure, so a test that goes on must
  // have had a good start.
  std::shared_ptr<Client> Start(Client::Handle handle = nullptr, Client::Shutdown shutdown = nullptr) {
    auto spec = codexCommand(zarn::testing::FakeCodexPath(), tmp_.path(), {});
    auto proc = sys::Process::Start(spec);
    EXPECT_TRUE(proc.ok());
    // Both pipes are taken out before the process object itself is moved into the client.
    auto in = (*proc)->TakeStdin();
    auto out = (*proc)->TakeStdout();
    auto c = Client::initializeClient(base::Context::Background(), std::make_unique<PipeOut>(std::move(in)),
                                      std::make_unique<PipeIn>(std::move(out)), std::move(*proc), home_,
                                      spec.path, std::move(handle), std::move(shutdown));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
    return c.ok() ? *c : nullptr;
  }
};

// Covers both ways to an id. 7 and "s-1" can be rebuilt from the parsed value, while -0, 1.50, the
// 30-digit number and the line with an escape in params need the raw text. An id of null gives the
// text null; a missing one gives an empty text.
TEST(Envelope, IdKeepsItsTextByteForByte) {
  struct Case {
    const char* line;
    const char* id;
  } cases[] = {
      {R"({"id":7,"result":{"a":1}})", "7"},
      {R"({"id":-0,"result":{}})", "-0"},
      {R"({"id":0,"result":{}})", "0"},
      {R"({"id":1.50,"result":{}})", "1.50"},
      {R"({"id":18446744073709551615,"result":{}})", "18446744073709551615"},
      {R"({"id":123456789012345678901234567890,"method":"m"})", "123456789012345678901234567890"},
      {R"({"id":"s-1","method":"m"})", R"("s-1")"},
      {R"({"id":"ab","method":"m"})", R"("ab")"},
      {R"({"id":"é","method":"m"})", R"("é")"},
      {R"({"id":"x","method":"m","params":{"t":"a\"b"}})", R"("x")"},
      {R"({"id":null,"method":"m"})", "null"},
      {R"({"method":"m"})", ""},
  };
  for (const Case& c : cases) {
    auto env = decodeEnvelope(c.line);
    ASSERT_TRUE(env.ok()) << c.line;
    EXPECT_EQ(env->ID, c.id) << c.line;
  }
  // The result is moved out of the parsed line, so its nested members are checked as well.
  auto reply = decodeEnvelope(R"({"id":7,"result":{"data":[1,2],"nested":{"k":"v"}}})");
  ASSERT_TRUE(reply.ok() && reply->Result);
  EXPECT_EQ(base::json::Write(*reply->Result), R"({"data":[1,2],"nested":{"k":"v"}})");
}

// 9007199254740993 is 2^53 + 1, which a double would round to a number ending in 992. The second
// id does not even fit 64 bits.
TEST_F(AppServerClient, ResolvedRequestIdKeepsItsExactDigits) {
  Script(R"({"userAgent": "fake/1", "onStart": [
    {"send": {"method": "serverRequest/resolved", "params": {"threadId": "t", "requestId": 9007199254740993}}},
    {"raw": "{\"method\":\"serverRequest/resolved\",\"params\":{\"requestId\":123456789012345678901234567890}}"}]})");
  std::mutex mu;
  std::vector<std::string> raws;
  base::Event two;
  // The hook holds references to the locals above. c is declared after them and so destroyed
  // first, which joins the reader before they go.
  auto c = Start([&](Client&, const Envelope& e) {
    std::lock_guard<std::mutex> lock(mu);
    raws.push_back(e.RequestIDRaw);
    if (raws.size() == 2) two.Set();
  });
  ASSERT_TRUE(two.WaitUntil(base::SteadyClock::now() + 5s));
  EXPECT_EQ(raws[0], "9007199254740993");
  EXPECT_EQ(raws[1], "123456789012345678901234567890");
}

// A text id keeps its quotes, so the number 0 and the text "0" stay different. A message without
// an id is a notice and shows an empty one.
TEST_F(AppServerClient, ServerRequestsReachTheHookInOrderWithTheirRawIds) {
  Script(R"({"userAgent": "fake/1", "onStart": [
    {"send": {"id": 0, "method": "item/tool/requestUserInput", "params": {"a": 1}}},
    {"send": {"id": "s-1", "method": "x/y", "params": {}}},
    {"send": {"method": "note", "params": {}}}]})");
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  base::Event all;
  auto c = Start([&](Client&, const Envelope& e) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(e.ID, e.Method);
    if (seen.size() == 3) all.Set();
  });
  ASSERT_TRUE(all.WaitUntil(base::SteadyClock::now() + 5s));
  EXPECT_EQ(seen[0], std::make_pair(std::string("0"), std::string("item/tool/requestUserInput")));
  EXPECT_EQ(seen[1], std::make_pair(std::string("\"s-1\""), std::string("x/y")));
  EXPECT_EQ(seen[2], std::make_pair(std::string(""), std::string("note")));
}

TEST_F(AppServerClient, FailedPreWriteCheckWritesNothing) {
  auto c = Start();
  while (CountReceived("initialized") == 0) std::this_thread::sleep_for(2ms);  // the fake logs as it reads
  // Counted only after the handshake's last line is in the log; otherwise that line would pass for
  // a new one.
  size_t before = Received().size();
  base::Sentinel refused{"refused"};
  auto r = c->askChecked(base::Context::Background(), "model/list", {}, [&] { return base::Status(refused); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), refused));
  // Shows that the refusal left the connection usable. Lines go out in order, so a refused line
  // that was written would be logged before this one.
  auto ok = c->ask(base::Context::Background(), "model/list", {});
  ASSERT_TRUE(ok.ok());
  auto got = Received();
  ASSERT_EQ(got.size(), before + 1);  // only the second request went out
  EXPECT_EQ(got.back().at("id"), 3);  // numbers are still unique: the refused one used 2
}

// The fake holds each reply back, so the four callers can only be released by stop(). The second
// stop() must change nothing.
TEST_F(AppServerClient, StopEndsEveryWaiterAndRunsTheExitHookOnce) {
  Script(R"({"userAgent": "fake/1", "methods": {"model/list": {"hold": true}}})");
  std::atomic<int> exits{0};
  auto c = Start(nullptr, [&](Client&) { ++exits; });
  std::vector<std::thread> waiters;
  std::atomic<int> disconnected{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto r = c->ask(base::Context::Background(), "model/list", {});
      if (!r.ok() && base::Is(r.error(), errDisconnected)) ++disconnected;
    });
  }
  while (CountReceived("model/list") < 4) std::this_thread::sleep_for(5ms);
  // Called once all four requests are in the fake's log, so each caller is past its write and the
  // disconnect meets it while waiting.
  c->stop();
  c->stop();
  for (auto& t : waiters) t.join();
  // stopped() is raised after the exit hook has run, so the count below is final.
  ASSERT_TRUE(c->stopped().WaitUntil(base::SteadyClock::now() + 5s));
  EXPECT_EQ(disconnected, 4);
  EXPECT_EQ(exits, 1);
  // A write after the stop must fail at once instead of waiting for a writer that has ended.
  auto late = c->write(base::Context::Background(), bj::object{{"method", "x"}});
  EXPECT_TRUE(base::Is(late.error(), errDisconnected));
}

TEST_F(AppServerClient, ContextEndWhileWaitingForTheReply) {
  Script(R"({"userAgent": "fake/1", "methods": {"model/list": [{"delayMs": 300, "result": {"data": []}}, {"result": {"data": []}}]}})");
  auto c = Start();
  // The 50 ms limit passes well before the first reply, which is sent after 300 ms.
  base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), 50ms));
  auto r = c->ask(ctx, "model/list", {});
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));
  // The late reply is dropped; the client goes on.
  std::this_thread::sleep_for(350ms);
  // The late reply found no waiting request. This one carries a new id and gets the script's
  // second answer.
  EXPECT_TRUE(c->ask(base::Context::Background(), "model/list", {}).ok());
}

// Code -32600 comes with four messages and gives four different texts, so the message must be
// looked at first, and without regard to case. Where no message matches, -32601 and -32602 decide
// by code, and another code such as -1 gets the general text with its number in it.
TEST(NativeError, MessageRulesComeBeforeCodeRules) {
  struct Case {
    int64_t code;
    const char* message;
    const char* want;
  } cases[] = {
      {-32600, "Unauthorized (401)", "Codex 原生登录已失效，请在执行电脑重新登录 Codex"},
      {1, "thread is LOCKED by writer", "原会话由其他客户端管理，请刷新后查看可用操作"},
      {-32601, "Thread Not Found", "Codex 未找到原会话或轮次，请刷新"},
      {-32600, "no rollout for thread", "Codex 未找到原会话或轮次，请刷新"},
      {-32600, "expected turn id x", "原轮次已结束或发生变化，请刷新"},
      {-32600, "stream disconnected before completion", "Codex 无法连接模型，请检查模型服务和网络"},
      {-32601, "method missing", "本机 Codex 版本不支持该操作"},
      {-32602, "bad params", "Codex 不接受当前参数，请检查模型、输入和版本"},
      {-1, "odd", "Codex 返回错误 (-1)，请在原会话核对结果"},
  };
  for (const Case& c : cases) {
    NativeError e;
    e.Code = c.code;
    e.Message = c.message;
    EXPECT_EQ(e.Error(), c.want) << c.message;
    // The code must survive the conversion to a general error, so callers can still get at it.
    EXPECT_EQ(nativeErrorOf(e.asError())->Code, c.code);
  }
}

// ZARN_ is matched as a prefix and only at the start of a name, so XZARN_ stays. The Codex names
// are matched whole: CODEX_TURN_ID goes, while CODEX_TURN_IDX and CODEX_HOME stay. The remaining
// entries keep their order.
TEST(CodexEnvironment, RemovesCodexTurnVariablesAndZarnNamesInAnyCase) {
  auto out = codexEnvironment({"PATH=/bin", "ZARN_X=1", "zarn_y=2", "Zarn_Z=3", "CODEX_HOME=/h",
                               "codex_turn_id=a", "CODEX_THREAD_ID=b", "Codex_App_Server_Ws_Url=c",
                               "CODEX_INTERNAL_ORIGINATOR_OVERRIDE=d", "CODEX_TURN_IDX=e", "XZARN_=f"});
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/bin", "CODEX_HOME=/h", "CODEX_TURN_IDX=e", "XZARN_=f"}));
}

}  // namespace
}  // namespace zarn::session
