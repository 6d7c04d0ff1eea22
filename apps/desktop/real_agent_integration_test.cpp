// The real `zarn` with its real agent and the real Codex CLI (turns against
// the local fake model server), driven as the window and the command-line
// modes drive it: over the instance pipe and by its exit codes.
#include <gtest/gtest.h>

#include <thread>

#include "apps/desktop/errors.h"
#include "apps/desktop/testing/real_codex_env.h"
#include "apps/desktop/testing/shell_fixture.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using testing::RunResult;
// Bounds the wait for a turn to reach a state, and also the repeated tries at an idle shutdown.
constexpr auto kTurnLimit = 60s;

// Adds a real engine environment to the shell fixture, with helpers that send an op through
// forward and poll a thread. Tests get their App from makeApp and call the built binary for the
// command-line modes.
class RealShell : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // Restored by the fixture: the environment below is set for this test only.
    for (const char* name : {"ZARN_CODEX_PATH", "TMPDIR", "FAKE_MODEL_API_KEY"}) {
      const char* now = std::getenv(name);
      // Sets each name to the value it already has, or to an empty one if unset, so that the
      // fixture knows it before env_.Start() runs.
      setEnv(name, now != nullptr ? now : "");
    }
    // Without a usable environment the tests are skipped, not failed.
    if (!env_.Start()) GTEST_SKIP() << env_.error();
  }

  std::string binary() const override { return ZARN_BINARY; }

  base::Result<json::Value> Call(App& app, const std::string& op, json::Object params) {
    // Overwrites a cwd given by the caller, so the ops run in the test's work directory.
    params["cwd"] = env_.work();
    reply r = forward(app, op, params);
    if (!r.error.empty()) return base::Error(r.error);
    // A reply with neither error nor data becomes a null value.
    return r.data.value_or(json::Value());
  }

  // Reads the thread until done holds for it.
  json::Object ReadUntil(App& app, const std::string& id, const std::function<bool(const json::Object&)>& done) {
    for (auto deadline = base::SteadyClock::now() + kTurnLimit;;) {
      auto r = Call(app, "thread", {{"threadId", id}});
      EXPECT_TRUE(r.ok() && r->is_object()) << (r.ok() ? json::Write(*r) : r.error().text());
      if (!r.ok() || !r->is_object()) return {};
      if (done(r->get_object())) return r->get_object();
      // Tested after done, so the thread is read at least once. On a timeout the failure is
      // recorded and the last state returned, which lets the caller's own checks still run.
      if (base::SteadyClock::now() > deadline) {
        ADD_FAILURE() << "gave up waiting: " << json::Write(*r);
        return r->get_object();
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Built from the fixture's tmp_, which exists already because base classes are constructed
  // first.
  testing::RealCodexEnv env_{tmp_.path()};
};

TEST_F(RealShell, StartsOnDemandAndAnswersARealStatusThroughThePipe) {
  // 0 means that no background answers. The forward below has to start one, and the last check
  // sees its process id.
  EXPECT_EQ(Ping(), 0u);
  App app = makeApp();
  reply status = forward(app, "status", {});
  ASSERT_TRUE(status.error.empty()) << status.error;
  ASSERT_TRUE(status.data && status.data->is_object());
  const json::Object& s = status.data->get_object();
  EXPECT_TRUE(json::flag(&s, "installed")) << json::Write(s);
  EXPECT_EQ(json::str(&s, "path"), env_.codex());
  EXPECT_FALSE(json::str(&s, "instanceId").empty());
  // The background speaks the current level, so forward must not add the mark for older ones.
  EXPECT_FALSE(s.contains("legacyBackground"));
  EXPECT_EQ(status.sessionIPC, kSessionIPC);
  EXPECT_NE(Ping(), 0u);
}

// Follows one background through a refused stop and an accepted one. The slow turn keeps it busy,
// and the turn's id from the send reply is needed later to stop that turn.
TEST_F(RealShell, ShutdownIsRefusedWhileATurnRunsAndAcceptedOnceIdle) {
  App app = makeApp();
  auto made = Call(app, "create", {{"requestId", "c1"}});
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::string id(json::str(&*made, "id"));
  ASSERT_FALSE(id.empty()) << json::Write(*made);
  auto sent = Call(app, "send", {{"threadId", id}, {"requestId", "s1"}, {"text", "SLOW please"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  std::string turn = json::str(&*sent, "turnId");
  // Waits until the turn is seen running; a shutdown tried sooner might find the agent idle.
  ReadUntil(app, id, [](const json::Object& r) { return json::str(&r, "status") == "running"; });

  uint32_t pid = Ping();
  ASSERT_NE(pid, 0u);
  RunResult busy = Run(binary(), {"--shutdown"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.err, std::string(errBusyShutdown.text) + "\n");
  EXPECT_EQ(busy.out, "");
  // The same process id shows that the background was not replaced by a new one.
  EXPECT_EQ(Ping(), pid) << "a refused stop leaves the background serving";

  auto stopped = Call(app, "stop", {{"threadId", id}, {"requestId", "x1"}, {"turnId", turn}});
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  ReadUntil(app, id, [](const json::Object& r) { return json::str(&r, "status") != "running"; });
  // The engine comes to rest a moment after the turn has ended.
  RunResult idle;
  for (auto deadline = base::SteadyClock::now() + kTurnLimit; base::SteadyClock::now() < deadline;) {
    idle = Run(binary(), {"--shutdown"});
    // Exit code 1 is taken as still busy and tried again after 100 ms; another code ends the loop
    // and is judged below.
    if (idle.code != 1) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(idle.code, 0) << idle.err;
  EXPECT_EQ(idle.out, "{\"data\":true,\"sessionIPC\":3}\n");
  // The accepted stop has ended the background by the time the command returns.
  EXPECT_EQ(Ping(), 0u);
}

}  // namespace
}  // namespace zarn::desktop
