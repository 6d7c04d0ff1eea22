/*
 * Drives the engine through Call, CheckCodex and Close against a scripted fake Codex, then checks
 * the returned values, the error identities and the requests that reached the fake. A test writes
 * its script and environment first, because the child process starts only with the first call that
 * needs Codex. What the fake received and how it was started is read back through Received,
 * CountReceived and fake-start.json in home_. Tests that open several engines in a row close and
 * reset engine_ between them. Client release and cache eviction cannot be seen through Engine, so
 * those tests reach into EngineCore.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/testing/session_fixture.h"

namespace zarn::session {
namespace {

using namespace std::chrono_literals;
using Json = boost::json::value;
using testing::EngineFixture;
namespace bj = boost::json;

base::Context Background() { return base::Context::Background(); }

class SessionEngine : public EngineFixture {};

TEST_F(SessionEngine, StatusStartsCodexAndReportsItsState) {
  Engine& e = Open();
  auto r = e.Call(Background(), "status", {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  const bj::object& o = r->as_object();
  EXPECT_EQ(o.at("installed"), true);
  EXPECT_EQ(o.at("authenticated"), false);
  EXPECT_EQ(o.at("ready"), false);  // the fake's account/read wants an OpenAI sign-in
  EXPECT_EQ(o.at("reason"), "尚未登录 Codex，请在执行电脑完成 Codex 授权后重新检测");
  EXPECT_EQ(o.at("version"), "fake-codex/0.0.1");
  EXPECT_EQ(o.at("path"), bj::value(zarn::testing::FakeCodexPath()));
  EXPECT_EQ(o.at("instanceId"), bj::value(e.instanceId()));
  // The time is in milliseconds and comes from the fixture's clock, which tests move by hand, so
  // an exact value can be expected.
  EXPECT_EQ(o.at("serverTime"), 1'700'000'000'000);
  // The issue key belongs to CheckCodex; a plain status call leaves it out.
  EXPECT_FALSE(o.contains("issue"));

  // The handshake: initialize as request 1, then the initialized notification.
  auto got = Received();
  // Three is a minimum because the entries are indexed below; further requests may follow them.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].at("id"), 1);
  EXPECT_EQ(got[0].at("method"), "initialize");
  // The parameters are compared as written JSON, so the order of the keys counts as well as their
  // values.
  EXPECT_EQ(base::json::Write(got[0].at("params")),
            R"({"clientInfo":{"name":"zarn","title":"Zarn","version":"1.0.0"},"capabilities":{"experimentalApi":true}})");
  EXPECT_EQ(got[1].at("method"), "initialized");
  EXPECT_FALSE(got[1].contains("id"));
  EXPECT_EQ(got[2].at("method"), "account/read");
  EXPECT_EQ(base::json::Write(got[2].at("params")), R"({"refreshToken":false})");
}

TEST_F(SessionEngine, ChildGetsFilteredEnvironmentAndTheDataFolder) {
  ::setenv("ZARN_SECRET", "1", 1);
  ::setenv("zarn_lower", "1", 1);
  ::setenv("codex_thread_id", "t", 1);
  ::setenv("CODEX_TURN_ID", "t", 1);
  // The child starts in the status call below, so the variables are in place before its
  // environment is built. Two of the names are in lower case, which shows that the filter ignores
  // case.
  Engine& e = Open();
  ASSERT_TRUE(e.Call(Background(), "status", {}).ok());
  auto start = base::json::ParseObject(zarn::testing::ReadFile(home_ + "/fake-start.json"));
  ASSERT_TRUE(start.ok());
  std::vector<std::string> names;
  for (const auto& v : start->at("env").as_array()) {
    std::string entry(v.as_string());
    // Only the name before the first equals sign is kept. An entry without one would be kept
    // whole, since find then returns npos.
    names.push_back(entry.substr(0, entry.find('=')));
  }
  // ZARN_CODEX_PATH is on the list too: the engine reads it to find the program, but the child
  // must not inherit it.
  for (const char* gone : {"ZARN_SECRET", "zarn_lower", "codex_thread_id", "CODEX_TURN_ID", "ZARN_CODEX_PATH"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  }
  // Not everything starting with CODEX_ is dropped: CODEX_HOME has to arrive, and exactly once, so
  // that the child cannot pick between two values.
  EXPECT_EQ(std::count(names.begin(), names.end(), "CODEX_HOME"), 1);
  EXPECT_EQ(start->at("cwd"), bj::value(e.dir()));
  // Entry 0 is the program itself, so entry 1 is the first real argument. The quotes are part of
  // the expected text because the value is compared as JSON.
  EXPECT_EQ(base::json::Write(start->at("argv").as_array().at(1)), R"("app-server")");
  ::unsetenv("ZARN_SECRET");
  ::unsetenv("zarn_lower");
  ::unsetenv("codex_thread_id");
  ::unsetenv("CODEX_TURN_ID");
}

// The table also fixes the order of the checks: provider, then cwd, then threadId, then the
// operation's name. The unknown operation explode gives errUnsupported when its threadId is good,
// but errNotInProject when the threadId is absent.
TEST_F(SessionEngine, ParameterChecksComeBeforeAnyCodexWork) {
  Engine& e = Open();
  // 256 characters is the longest accepted threadId and 257 the first refused; the shorter one is
  // used at the end to show that it gets through.
  std::string t256(256, 't'), t257(257, 't');
  // A null want asks only that the call fails, without fixing which error it gives.
  struct Case {
    std::string op;
    bj::object params;
    const base::Sentinel* want;
  } cases[] = {
      {"thread", {{"cwd", "/p"}, {"threadId", "t"}}, &errBadProvider},
      {"thread", {{"providerId", "Codex"}, {"cwd", "/p"}, {"threadId", "t"}}, &errBadProvider},
      {"thread", {{"providerId", 1}, {"cwd", "/p"}, {"threadId", "t"}}, &errBadProvider},
      {"thread", {{"providerId", "codex"}, {"cwd", ""}, {"threadId", "t"}}, &errNotInProject},
      {"thread", {{"providerId", "codex"}, {"cwd", "rel/p"}, {"threadId", "t"}}, &errNotInProject},
      {"threads", {{"providerId", "codex"}, {"cwd", "rel"}}, &errNotInProject},
      {"thread", {{"providerId", "codex"}, {"cwd", "/p"}, {"threadId", "  \t"}}, &errNotInProject},
      {"thread", {{"providerId", "codex"}, {"cwd", "/p"}, {"threadId", "\u3000\u3000"}}, &errNotInProject},
      {"send", {{"providerId", "codex"}, {"cwd", "/p"}, {"threadId", "\u00a0"}}, &errNotInProject},
      {"thread", {{"providerId", "codex"}, {"cwd", "/p"}, {"threadId", t257}}, &errNotInProject},
      {"rename", {{"providerId", "codex"}, {"cwd", "/p"}, {"threadId", 5}}, &errNotInProject},
      {"explode", {{"providerId", "codex"}, {"cwd", "/p"}, {"threadId", "t"}}, &errUnsupported},
      {"explode", {{"providerId", "codex"}, {"cwd", "/p"}}, &errNotInProject},
      {"create", {{"providerId", "codex"}, {"cwd", "/p"}}, nullptr},  // needs no threadId; fails later on requestId
  };
  for (const Case& c : cases) {
    auto r = e.Call(Background(), c.op, c.params);
    ASSERT_FALSE(r.ok()) << c.op;
    if (c.want) {
      EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.op << ": " << r.error().text();
    }
  }
  // None of that started Codex.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/fake-start.json"));

  // At the limits the checks pass: these reach Codex.
  (void)e.Call(Background(), "threads", {{"providerId", "codex"}, {"cwd", ""}});
  // An empty cwd passes for threads, though the table shows it refused for thread. The result is
  // ignored, as only the arrival of the request matters here.
  EXPECT_GE(CountReceived("thread/list"), 1u);
  (void)e.Call(Background(), "thread", {{"providerId", "codex"}, {"cwd", "/p"}, {"threadId", t256}});
  EXPECT_GE(CountReceived("thread/read"), 1u);
  EXPECT_TRUE(std::filesystem::exists(home_ + "/fake-start.json"));
}

TEST_F(SessionEngine, MutationIsClaimedRunOnceAndLeavesATruthfulReceipt) {
  Engine& e = Open();
  // The requestId names the operation and the subject names who asked; the receipt lookups below
  // need both to match.
  bj::object p{{"providerId", "codex"}, {"cwd", "/work/p"}, {"threadId", "th-1"},
               {"requestId", "req-1"}, {"subject", "local"}, {"text", "hi"}};
  auto first = e.Call(Background(), "send", p);
  ASSERT_FALSE(first.ok());
  EXPECT_FALSE(base::Is(first.error(), errUncertain)) << first.error().text();  // a definite refusal
  // The same requestId is not run a second time. The answer comes from the stored outcome, which
  // is why its text differs from the first refusal and asks for a new request.
  auto again = e.Call(Background(), "send", p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "原操作未执行，请核对后手动发起新请求");
  bj::object q{{"providerId", "codex"}, {"cwd", "/work/p"}, {"requestId", "req-1"}, {"subject", "local"}};
  auto receipt = e.Call(Background(), "receipt", q);
  ASSERT_TRUE(receipt.ok()) << receipt.error().text();
  // The definite refusal is recorded as not_executed, so a caller can tell it from an outcome that
  // is still uncertain.
  EXPECT_EQ(base::json::Write(*receipt), R"({"state":"not_executed"})");
  // Another caller asking about the same id learns nothing.
  q["subject"] = "remote/dev/login";
  EXPECT_EQ(base::json::Write(*e.Call(Background(), "receipt", q)), R"({"state":"unknown"})");
  EXPECT_FALSE(e.codexBusy());  // the lane is gone again
}

// Page one yields m1 and m2: the hidden entry, the one without an id and the bare 7 are dropped,
// and the empty reasoning effort is left out of m1. The id field serves when model is absent, and
// the id also replaces an absent or empty display name. Page two adds m3 and returns cursor c1
// again, so reading stops after two requests instead of looping.
TEST_F(SessionEngine, ModelsReadsPagesUntilTheCursorRepeats) {
  Script(R"({"userAgent": "fake/1", "methods": {"model/list": [
    {"result": {"data": [
       {"model": "m1", "displayName": "Model One", "isDefault": true,
        "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": ""}, {"reasoningEffort": "high"}]},
       {"model": "hidden", "hidden": true},
       {"id": "m2"},
       {"displayName": "no id"},
       7],
     "nextCursor": "c1"}},
    {"result": {"data": [{"model": "m3", "displayName": ""}], "nextCursor": "c1"}}]}})");
  Engine& e = Open();
  auto r = e.Call(Background(), "models", {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(base::json::Write(*r),
            R"([{"id":"m1","name":"Model One","reasoning":["low","high"],"default":true},)"
            R"({"id":"m2","name":"m2","reasoning":[],"default":false},)"
            R"({"id":"m3","name":"m3","reasoning":[],"default":false}])");
  EXPECT_EQ(CountReceived("model/list"), 2u);
}

// Eleven pages are scripted, each with a new cursor, so the repeated-cursor rule cannot end the
// loop and only the page limit can. Ten rows with the same id come back, which also shows that
// equal ids are not merged.
TEST_F(SessionEngine, ModelsStopsAfterTenPages) {
  Script(R"({"userAgent": "fake/1", "methods": {"model/list": [
    {"result": {"data": [{"model": "a"}], "nextCursor": "1"}}, {"result": {"data": [{"model": "a"}], "nextCursor": "2"}},
    {"result": {"data": [{"model": "a"}], "nextCursor": "3"}}, {"result": {"data": [{"model": "a"}], "nextCursor": "4"}},
    {"result": {"data": [{"model": "a"}], "nextCursor": "5"}}, {"result": {"data": [{"model": "a"}], "nextCursor": "6"}},
    {"result": {"data": [{"model": "a"}], "nextCursor": "7"}}, {"result": {"data": [{"model": "a"}], "nextCursor": "8"}},
    {"result": {"data": [{"model": "a"}], "nextCursor": "9"}}, {"result": {"data": [{"model": "a"}], "nextCursor": "10"}},
    {"result": {"data": [{"model": "a"}], "nextCursor": "11"}}]}})");
  Engine& e = Open();
  auto r = e.Call(Background(), "models", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->as_array().size(), 10u);
  EXPECT_EQ(CountReceived("model/list"), 10u);
}

// An object where the array belongs is an error, not an empty list; an empty array is a valid
// reply, as the health check test shows.
TEST_F(SessionEngine, ModelsWithoutDataArrayIsIncompatible) {
  Script(R"({"userAgent": "fake/1", "methods": {"model/list": {"result": {"data": {}}}}})");
  Engine& e = Open();
  auto r = e.Call(Background(), "models", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errIncompatible));
}

// Replies and lines that the client must not take as answers.
TEST_F(SessionEngine, BadRepliesFailTheRequestTheRightWay) {
  // The rows fall into three groups. A null result or an error object fails only that request:
  // "not found", in whatever case, wins over code -32601, and an unfamiliar code such as -1 is put
  // into the text. An id sent back as a string matches no pending request, so the caller waits
  // until its deadline. A malformed line, a result that is an array, a 64 MiB line or an exit
  // costs the whole connection.
  struct Case {
    const char* reply;
    const char* want;  // error text; "" = the caller's deadline
  } cases[] = {
      {R"({"result": null})", "Codex 返回了无法识别的结果，请核实原操作"},
      {R"({"error": {"code": -32601, "message": "Thread NOT FOUND"}})", "Codex 未找到原会话或轮次，请刷新"},
      {R"({"error": {"code": -32601, "message": "nope"}})", "本机 Codex 版本不支持该操作"},
      {R"({"error": {"code": -1, "message": "odd"}})", "Codex 返回错误 (-1)，请在原会话核对结果"},
      {R"({"idAsString": true, "result": {"data": []}})", ""},
      {R"({"raw": ""})", "Codex 连接已断开，请核对原会话后再操作"},
      {R"({"raw": "{not json"})", "Codex 连接已断开，请核对原会话后再操作"},
      {R"({"raw": "{\"id\":$ID,\"result\":[1]}"})", "Codex 连接已断开，请核对原会话后再操作"},
      {R"({"longLineBytes": 67108864})", "Codex 连接已断开，请核对原会话后再操作"},
      {R"({"exit": 3})", "Codex 连接已断开，请核对原会话后再操作"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The reply is pasted into the script as JSON text, and the closing braces end methods and the
    // script itself.
    Script(std::string(R"({"userAgent": "fake/1", "methods": {"model/list": )") + c.reply + "}}");
    Engine& e = Open();
    ASSERT_TRUE(e.Call(Background(), "status", {}).ok());  // started before the clock runs
    // Only the row that expects silence gets the short deadline. The others have 10 s, so that a
    // slow machine does not turn their error into a timeout.
    base::ScopedContext ctx(base::WithTimeout(Background(), *c.want == '\0' ? 300ms : 10s));
    auto r = e.Call(ctx, "models", {});
    ASSERT_FALSE(r.ok());
    if (*c.want == '\0') {
      EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
    // Several rows end the connection, so each row gets a new engine and a new child with its own
    // script.
    engine_->Close();
    engine_.reset();
  }
}

// Codex ending on its own: the engine lets go of the client on a thread of
// its own, never on the client's reader (which would then have to be left
// running unjoined), and has released it once it is closed.
TEST_F(SessionEngine, AClientWhoseAppServerEndedIsReleasedOffItsReader) {
  Script(R"({"userAgent": "fake/1"})");
  Engine& e = Open();
  std::promise<std::thread::id> destroyedOn;
  auto destroyed = destroyedOn.get_future();
  std::thread::id reader;
  int64_t pid = 0;
  {
    // The inner scope drops the test's own reference before the kill. Were it kept, the client
    // could not be destroyed while the test waits below. The reader's id and the pid are copied
    // out because the client is gone by the time they are compared.
    auto c = e.coreForTesting().clientForTesting(Background());
    ASSERT_TRUE(c.ok()) << c.error().text();
    reader = (*c)->readerIdForTesting();
    pid = (*c)->pid();
    (*c)->onDestroyForTesting([&] { destroyedOn.set_value(std::this_thread::get_id()); });
  }
  // kill treats 0 and negative numbers as process groups or as every process it may signal, so the
  // pid is checked before use.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // The wait is bounded because get would block for good if the client were never released.
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_NE(destroyed.get(), reader);
}

TEST_F(SessionEngine, ANewClientIsStartedAfterTheAppServerDied) {
  Script(R"({"userAgent": "fake/1", "methods": {"model/list": [{"exit": 1}, {"result": {"data": [{"model": "x"}]}}]}})");
  Engine& e = Open();
  // The engine does not repeat a call whose process died. This one fails with errDisconnected, and
  // the next call starts a new process.
  auto r1 = e.Call(Background(), "models", {});
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(base::Is(r1.error(), errDisconnected));
  EXPECT_EQ(e.Active().size(), 0u);
  // The fake's script restarts with the new process: its first model/list exits again.
  Script(R"({"userAgent": "fake/1", "methods": {"model/list": {"result": {"data": [{"model": "x"}]}}}})");
  auto r2 = e.Call(Background(), "models", {});
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  // One initialize came from each process: the record of received requests runs on across the
  // restart.
  EXPECT_EQ(CountReceived("initialize"), 2u);
}

// Blank covers plain spaces, the ideographic space U+3000 and the no-break space U+00A0, so a trim
// of ASCII spaces alone would let two of the three agents through.
TEST_F(SessionEngine, BlankUserAgentIsIncompatible) {
  for (const char* agent : {"  ", "\u3000", "\u00a0 "}) {
    SCOPED_TRACE(agent);
    Script(base::json::Write(bj::object{{"userAgent", agent}}));
    Engine& e = Open();
    auto r = e.Call(Background(), "models", {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), errIncompatible));
    // An incompatible Codex makes models fail, but status still succeeds and carries the cause as
    // its reason.
    auto st = e.Call(Background(), "status", {});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->as_object().at("reason"), errIncompatible.text);
    e.Close();
    engine_.reset();
  }
}

TEST_F(SessionEngine, AFullCacheMakesRoomAlsoForAnIdItHolds) {
  Engine& e = Open();
  EngineCore& core = e.coreForTesting();
  // Each state is stamped with the current time and the clock then moves on 1 ms, so no two share
  // an age and the oldest is well defined.
  auto state = [&](const std::string& id, bool owner) {
    ThreadState t;
    t.id = id;
    t.owner = owner;
    t.fetched = clock_.Now();
    clock_.Advance(1ms);
    return t;
  };
  // Owned views are not evicted, so filling the cache with them leaves nothing that could make
  // room for the next entry.
  for (size_t i = 0; i < kCacheLimit; ++i) core.cacheForTesting(state("owned-" + std::to_string(i), true));
  core.cacheForTesting(state("seen", false));  // nothing may go: one over
  ASSERT_EQ(core.cachedForTesting(), kCacheLimit + 1);
  // An owned view let go and stored again as a plain one: the oldest plain
  // view other than it makes room.
  core.cacheForTesting(state("owned-3", false));
  // After owned-3 is stored as a plain view there are two candidates, seen and owned-3. The one
  // being stored is passed over, so seen goes and the count falls from the limit plus one to the
  // limit.
  EXPECT_EQ(core.cachedForTesting(), kCacheLimit);
  EXPECT_FALSE(core.recordForTesting("seen", false).has_value());
  EXPECT_TRUE(core.recordForTesting("owned-3", false).has_value());
}

TEST_F(SessionEngine, CloseEndsCallsInFlightWithAnErrorValue) {
  Script(R"({"userAgent": "fake/1", "methods": {"model/list": {"hold": true}}})");
  Engine& e = Open();
  // Filled by the caller thread and read only after join, so it needs no lock.
  std::optional<base::Result<Json>> got;
  std::thread caller([&] { got.emplace(e.Call(Background(), "models", {})); });
  while (CountReceived("model/list") == 0) std::this_thread::sleep_for(5ms);
  // The loop above has seen the request arrive, so the call really is waiting for a held reply
  // when Close runs; closing earlier would test the refusal of a new call instead.
  e.Close();
  caller.join();
  ASSERT_TRUE(got && !got->ok());
  EXPECT_TRUE(base::Is(got->error(), errDisconnected));
  // After Close: status still answers, anything needing Codex is refused.
  auto st = e.Call(Background(), "status", {});
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->as_object().at("ready"), false);
  auto m = e.Call(Background(), "models", {});
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(base::Is(m.error(), errDisconnected));
  // The parameters are complete, so the send gets past the parameter checks. It then fails with
  // errStore, not errDisconnected as models does: a mutation has to be recorded first, and that is
  // what is refused after Close.
  bj::object p{{"providerId", "codex"}, {"cwd", "/p"}, {"threadId", "t"}, {"requestId", "r"}};
  auto s = e.Call(Background(), "send", p);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), errStore)) << s.error().text();
  e.Close();  // twice is fine
}

TEST_F(SessionEngine, HealthCheckAddsItsKeys) {
  Script(R"({"userAgent": "fake/1", "methods": {
      "account/read": {"result": {"account": null, "requiresOpenaiAuth": false}},
      "model/list": {"result": {"data": []}}}})");
  Engine& e = Open();
  bj::object o = e.CheckCodex(Background());
  // Ready does not require an account: the scripted reply says no OpenAI sign-in is needed, so
  // authenticated stays false without blocking anything.
  EXPECT_EQ(o.at("ready"), true);
  EXPECT_EQ(o.at("authenticated"), false);
  EXPECT_EQ(o.at("source"), "env");
  EXPECT_EQ(o.at("configuredPath"), "");
  EXPECT_EQ(o.at("modelCount"), 0);
  // An empty model list is reported as an issue of its own even though ready is true; modelCount
  // is 0 here because the list was read.
  EXPECT_EQ(o.at("issue"), "models");
  EXPECT_EQ(o.at("reason"), "Codex 没有返回可用模型，请检查模型配置及使用权限后重新检测");
  EXPECT_EQ(o.at("busy"), false);
}

// The account is a string where an object or null is expected. That counts as an incompatible
// version, while the program still counts as installed.
TEST_F(SessionEngine, AccountReplyOfTheWrongShapeIsIncompatible) {
  Script(R"({"userAgent": "fake/1", "methods": {"account/read": {"result": {"account": "me"}}}})");
  Engine& e = Open();
  bj::object o = e.CheckCodex(Background());
  EXPECT_EQ(o.at("issue"), "incompatible");
  EXPECT_EQ(o.at("installed"), true);
}

TEST_F(SessionEngine, MissingEnvironmentPathIsReportedByName) {
  ::setenv("ZARN_CODEX_PATH", "/nonexistent/codex", 1);
  // The path is replaced before the engine opens, and changed again further down without
  // reopening: each check reads the variable anew.
  Engine& e = Open();
  bj::object health = e.CheckCodex(Background());
  EXPECT_EQ(health.at("source"), "env");
  EXPECT_EQ(health.at("issue"), "missing");
  EXPECT_EQ(health.at("path"), "/nonexistent/codex");
  EXPECT_EQ(health.at("installed"), false);
  EXPECT_EQ(health.at("reason"), "ZARN_CODEX_PATH 指定的 Codex 不存在，请核对本机环境变量或手动选择可执行文件");
  auto plain = e.Call(Background(), "status", {});
  // Only the health check names the variable in its reason; a plain status gives the general text
  // for a missing Codex.
  EXPECT_EQ(plain->as_object().at("reason"), errCodexMissing.text);
  ::setenv("ZARN_CODEX_PATH", "relative/codex", 1);
  // A relative path is reported as missing too.
  EXPECT_EQ(e.CheckCodex(Background()).at("issue"), "missing");
  // Made only of wide or no-break spaces, the variable counts as unset.
  for (const char* blank : {"\u3000", "\u00a0\u3000"}) {
    ::setenv("ZARN_CODEX_PATH", blank, 1);
    EXPECT_NE(e.CheckCodex(Background()).at("source"), "env") << blank;
  }
}

}  // namespace
}  // namespace zarn::session
