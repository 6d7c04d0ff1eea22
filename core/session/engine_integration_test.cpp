// The engine against the real Codex CLI (offline, fresh CODEX_HOME each),
// and the fake's timing cases that take seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/client.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/internal/pipe_wire.h"
#include "core/session/executable.h"
#include "core/session/testing/session_fixture.h"
#include "core/sys/process.h"

namespace zarn::session {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;

class RealCodex : public testing::RealCodexFixture {
 protected:
  void SetUp() override {
    RealCodexFixture::SetUp();
    // A skip raised in the base SetUp ends only that function, so anything added below must stay
    // behind this check.
    if (IsSkipped()) return;
  }
  // The fake-provider config: Codex needs no OpenAI sign-in then.
  void FakeProvider() {
    std::string cfg = zarn::testing::ReadFile(zarn::testing::SourceDir() + "/tests/fakes/codex-config.toml");
    // Each pass searches from the front again; the loop still ends because the replacement text
    // contains no PORT.
    for (size_t at; (at = cfg.find("PORT")) != std::string::npos;) cfg.replace(at, 4, "9");
    zarn::testing::WriteFile(home_ + "/config.toml", cfg);
    ::setenv("FAKE_MODEL_API_KEY", "test-key", 1);
  }
};

TEST_F(RealCodex, StatusWithoutCredentialsIsInstalledButNotReady) {
  Engine& e = Open();
  auto r = e.Call(base::Context::Background(), "status", {});
  ASSERT_TRUE(r.ok());
  const bj::object& o = r->as_object();
  EXPECT_EQ(o.at("installed"), true);
  EXPECT_EQ(o.at("authenticated"), false);
  EXPECT_EQ(o.at("ready"), false);
  EXPECT_EQ(o.at("path"), bj::value(real_));
  EXPECT_NE(std::string(o.at("version").as_string()).find("0.177.3"), std::string::npos) << o.at("version");
  EXPECT_EQ(o.at("reason"), "尚未登录 Codex，请在执行电脑完成 Codex 授权后重新检测");
  // CheckCodex returns the status keys and adds its own, such as issue and modelCount. Here the
  // sign-in problem comes first, and -1 marks models that were not counted, unlike 0 for a list
  // that came back empty.
  bj::object health = e.CheckCodex(base::Context::Background());
  EXPECT_EQ(health.at("issue"), "auth");
  EXPECT_EQ(health.at("modelCount"), -1);
}

TEST_F(RealCodex, FakeProviderIsReadyAndListsModels) {
  FakeProvider();
  Engine& e = Open();
  bj::object health = e.CheckCodex(base::Context::Background());
  EXPECT_EQ(health.at("ready"), true) << base::json::Write(health);
  EXPECT_EQ(health.at("issue"), "ok") << base::json::Write(health);
  EXPECT_GT(health.at("modelCount").as_int64(), 0);
  auto models = e.Call(base::Context::Background(), "models", {});
  ASSERT_TRUE(models.ok()) << models.error().text();
  // Both numbers describe the same catalogue, so the health count has to equal the length of the
  // list that callers get.
  ASSERT_EQ(static_cast<int64_t>(models->as_array().size()), health.at("modelCount").as_int64());
  bool slug = false;
  for (const auto& m : models->as_array()) {
    EXPECT_FALSE(m.at("id").as_string().empty());
    slug = slug || m.at("id") == "gpt-5.5";
  }
  EXPECT_TRUE(slug);
}

TEST_F(RealCodex, ChangingTheExecutableAndRefusingAChangedFile) {
  Engine& e = Open();
  ASSERT_TRUE(e.Call(base::Context::Background(), "status", {}).ok());
  fs::create_directories(tmp_.Sub("bin"));
  std::string copy = tmp_.Sub("bin/codex");
  fs::copy_file(real_, copy);
  auto f = InspectCodexExecutable(copy);
  ASSERT_TRUE(f.ok()) << f.error().text();
  // The hash goes in together with the path and pins the file's contents: the same pair is used
  // for the second engine below, after the contents have changed.
  ASSERT_TRUE(e.ConfigureCodex(base::Context::Background(), copy, f->sha256, [] { return base::Ok(); }).ok());
  auto st = e.Call(base::Context::Background(), "status", {});
  EXPECT_EQ(st->as_object().at("path"), bj::value(copy));
  // The engine is closed and destroyed before the copy is altered, because Linux refuses to open a
  // running program for writing. The reference e is dangling from here on.
  engine_->Close();
  engine_.reset();
  {
    std::ofstream out(copy, std::ios::app | std::ios::binary);
    // One extra byte is enough to change the SHA-256, while the path and the expected hash handed
    // to the next engine stay the same.
    out << '\0';
  }
  Engine& again = Open(copy, f->sha256);
  bj::object health = again.CheckCodex(base::Context::Background());
  EXPECT_EQ(health.at("reason"), errCodexChanged.text);
  // A changed file is still counted as installed; only its use is refused.
  EXPECT_EQ(health.at("installed"), true);
}


TEST_F(RealCodex, AppServerDyingMidCallFailsTheCallAndRunsTheExitHook) {
  auto spec = codexCommand(real_, tmp_.path(), {});
  auto proc = sys::Process::Start(spec);
  ASSERT_TRUE(proc.ok());
  // The pid and both pipe ends are taken now, because the process object is moved into the client
  // below and the callback still needs the pid.
  int pid = (*proc)->pid();
  auto in = (*proc)->TakeStdin();
  auto out = (*proc)->TakeStdout();
  // Declared before the client, so that it outlives the exit hook that refers to it, and atomic
  // because the hook may run on another thread.
  std::atomic<int> exits{0};
  auto c = Client::initializeClient(base::Context::Background(), std::make_unique<PipeOut>(std::move(in)),
                                    std::make_unique<PipeIn>(std::move(out)), std::move(*proc), home_, real_,
                                    nullptr, [&](Client&) { ++exits; });
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_NE((*c)->version().find("0.177.3"), std::string::npos);
  // The callback kills the app server and waits 100 ms before it returns success. The call
  // therefore goes on with a dead peer and has to end as errDisconnected, not hang.
  auto r = (*c)->askChecked(base::Context::Background(), "model/list", {}, [&] {
    ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(100ms);
    return base::Ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errDisconnected)) << r.error().text();
  // The failed call can return before the client has wound down, so the exit count is read only
  // once stopped is set.
  ASSERT_TRUE((*c)->stopped().WaitUntil(base::SteadyClock::now() + 5s));
  EXPECT_EQ(exits, 1);
}

TEST_F(RealCodex, CloseStopsCodexPromptly) {
  Engine& e = Open();
  ASSERT_TRUE(e.Call(base::Context::Background(), "status", {}).ok());
  // The 3 s bound lies below the four seconds after which a child that ignores end of input is
  // killed, so a forced kill could not pass here.
  auto t0 = std::chrono::steady_clock::now();
  e.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // Codex exits on end of input, no kill needed
}

class FakeTiming : public testing::EngineFixture {};

TEST_F(FakeTiming, ChildIgnoringEndOfInputIsKilledAfterFourSeconds) {
  Script(R"({"userAgent": "fake/1", "ignoreStdinClose": true})");
  Engine& e = Open();
  ASSERT_TRUE(e.Call(base::Context::Background(), "status", {}).ok());
  auto t0 = std::chrono::steady_clock::now();
  e.Close();
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound leaves 500 ms of slack under the four-second grace period; a shorter time
  // would mean the child was killed without being given its chance to exit.
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace zarn::session
