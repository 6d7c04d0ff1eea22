/*
 * Checks that the engine runs the step handed to IfIdleForUpdate only when it finds itself at
 * rest, and that the step's answer is then the result. The tests bring an engine from the fixture
 * into one state and ask; the counter proceeded_ tells a refusal before the step from a step that
 * said no. Threads are put in with ownForTesting, so no turn has to run, but an owned thread
 * counts as at rest only once clientForTesting has connected a client.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/session/engine.h"
#include "core/session/session_fixture.h"

namespace zarn::session {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using testing::EngineFixture;

class UpdateReadiness : public EngineFixture {
 protected:
  // Asks with a proceed step that counts its calls and answers `yes`.
  bool Ask(Engine& e, bool yes = true) {
    return e.IfIdleForUpdate(base::Context::Background(), [&] {
      ++proceeded_;
      return yes;
    });
  }
  thread Owned(const std::string& id) {
    thread t;
    t.id = id;
    t.cwd = "/p";
    t.status = "idle";
    return t;
  }
  // gtest builds a new fixture object for each test, so the count starts at zero every time.
  int proceeded_ = 0;
};

TEST_F(UpdateReadiness, AnIdleEngineLetsProceedDecide) {
  Engine& e = Open();
  EXPECT_TRUE(Ask(e));
  EXPECT_FALSE(Ask(e, false));
  EXPECT_EQ(proceeded_, 2);
  EXPECT_FALSE(e.DesktopBusy());
  e.Close();
  // A closed engine refuses before the step, so the count stays at 2.
  EXPECT_FALSE(Ask(e));
  EXPECT_EQ(proceeded_, 2);
}

TEST_F(UpdateReadiness, OwnedThreadsThatAreNotAtRestRefuse) {
  struct Case {
    const char* name;
    void (*change)(thread&);
  };
  const Case cases[] = {
      {"running", [](thread& t) { t.status = "running"; t.turn = "u1"; }},
      {"submitted", [](thread& t) { t.submitted = true; }},
      {"stopping", [](thread& t) { t.stopping = true; }},
      {"desktop request", [](thread& t) { t.desktopRequests.insert("r"); }},
      {"turn not finalized", [](thread& t) { t.turn = "u1"; }},
      {"unknown", [](thread& t) { t.status = "unknown"; }},
  };
  Engine& e = Open();
  ASSERT_TRUE(e.clientForTesting(base::Context::Background()).ok());
  thread calm = Owned("calm");
  calm.status = "completed";
  // A turn that has ended is at rest only when it is also the finalized one.
  calm.turn = calm.finalized = "u0";
  e.ownForTesting(calm);
  EXPECT_TRUE(Ask(e));
  for (const Case& c : cases) {
    thread t = Owned(c.name);
    c.change(t);
    e.ownForTesting(t);
    EXPECT_FALSE(Ask(e)) << c.name;
    // The id is the case's name, so this replaces the changed thread. Left in place, it would make
    // every later case refuse for the wrong reason.
    e.ownForTesting(Owned(c.name));  // back at rest
    EXPECT_TRUE(Ask(e)) << c.name;
  }
  // One for the calm thread and one for each of the six returns to rest; the refusals add none.
  EXPECT_EQ(proceeded_, 7);
}

TEST_F(UpdateReadiness, AnOwnedThreadWithoutALiveClientRefuses) {
  Engine& e = Open();
  e.ownForTesting(Owned("t"));
  EXPECT_FALSE(Ask(e));
  ASSERT_TRUE(e.clientForTesting(base::Context::Background()).ok());
  EXPECT_TRUE(Ask(e));
}

TEST_F(UpdateReadiness, ACallInFlightRefusesWithoutWaiting) {
  Script(R"({"userAgent": "fake/1", "methods": {"model/list": {"hold": true}}})");
  Engine& e = Open();
  std::optional<base::Result<bj::value>> got;
  std::thread caller([&] { got.emplace(e.Call(base::Context::Background(), "models", {})); });
  while (CountReceived("model/list") == 0) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(Ask(e));
  // Close has to come before the join: the server holds its reply back, so the caller would
  // otherwise keep waiting.
  e.Close();
  caller.join();
  EXPECT_EQ(proceeded_, 0);
}

TEST_F(UpdateReadiness, AnEndedContextRefuses) {
  Engine& e = Open();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(e.IfIdleForUpdate(ctx, [&] { return ++proceeded_ > 0; }));
  EXPECT_EQ(proceeded_, 0);
}

}  // namespace
}  // namespace zarn::session
