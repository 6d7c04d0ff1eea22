/*
 * Checks when the agent agrees to stop for an update and what it refuses afterwards. The fixture
 * stores a profile with one shared project and brings the fake link online, so calls can arrive
 * both locally and through the link's host. The tests then create activity through the fakes and
 * compare UpdateBusy, which only probes, with TryBeginUpdate, which closes the gate for good once
 * it succeeds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/agent/errors.h"
#include "core/agent/testing/agent_fixture.h"

namespace zarn::agent {
namespace {

namespace bj = boost::json;

class UpdateGate : public testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    shared_ = Folder("shared");
    State st = Remote();
    AddProject(st, shared_, true);
    WriteProfile(st);
    Online();
  }
  base::Result<bj::value> Status() { return agent_->Local(base::Context::Background(), "status", {}); }
  std::string shared_;
};

TEST_F(UpdateGate, AnOperationBetweenTheFirstLookAndProceedKeepsTheGateOpen) {
  bool ran = false;
  // The status call has finished before proceed runs, so nothing is in flight by then; the
  // revision taken at the first look is what gives it away.
  agent_->BetweenLooksForTesting([&] { ran = Status().ok(); });
  EXPECT_FALSE(agent_->TryBeginUpdate(nullptr));
  EXPECT_TRUE(ran);
  // Left in place, the hook would run another operation inside the last TryBeginUpdate and make it
  // fail too.
  agent_->BetweenLooksForTesting(nullptr);
  EXPECT_TRUE(Status().ok());  // still open
  EXPECT_TRUE(agent_->TryBeginUpdate(nullptr));
}

TEST_F(UpdateGate, OnceAnUpdateIsAgreedNothingIsAdmitted) {
  EXPECT_FALSE(agent_->UpdateBusy());
  EXPECT_TRUE(Status().ok());  // a probe leaves the gate open
  // The agent is idle here, so the refusal comes from the callback alone and must leave the gate
  // open.
  EXPECT_FALSE(agent_->TryBeginUpdate([] { return false; }));
  EXPECT_TRUE(Status().ok());
  ASSERT_TRUE(agent_->TryBeginUpdate([] { return true; }));
  auto local = Status();
  ASSERT_FALSE(local.ok());
  EXPECT_TRUE(base::Is(local.error(), errUpdating));
  auto remote = Dispatch("status", {});
  ASSERT_FALSE(remote.ok());
  EXPECT_TRUE(base::Is(remote.error(), errUpdating));
  EXPECT_TRUE(agent_->UpdateBusy());
  EXPECT_FALSE(agent_->TryBeginUpdate(nullptr));  // and it never reopens
}

TEST_F(UpdateGate, EachKindOfActivityMakesTheAgentBusy) {
  struct Case {
    const char* name;
    std::function<void()> on, off;
  };
  transport::Host* host = link_.latest();
  const Case cases[] = {
      {"peer connection", [&] { host->Connections(1); }, [&] { host->Connections(-1); }},
      {"preview tunnel", [&] { previews_->count_ = 1; }, [&] { previews_->count_ = 0; }},
      {"busy engine", [&] { engine_->idle_ = false; }, [&] { engine_->idle_ = true; }},
  };
  // Each case undoes its own activity, or the next one would be busy for the wrong reason.
  for (const Case& c : cases) {
    c.on();
    EXPECT_TRUE(agent_->UpdateBusy()) << c.name;
    EXPECT_FALSE(agent_->TryBeginUpdate(nullptr)) << c.name;
    c.off();
    EXPECT_FALSE(agent_->UpdateBusy()) << c.name;
  }
}

TEST_F(UpdateGate, AnOperationInFlightMakesTheAgentBusy) {
  engine_->Hold("models");
  std::optional<base::Result<bj::value>> got;
  std::thread caller([&] { got.emplace(agent_->Local(base::Context::Background(), "models", {})); });
  // Waits until the call is held inside the engine; without this the probe could run before the
  // operation starts.
  engine_->entered().Wait();
  EXPECT_TRUE(agent_->UpdateBusy());
  EXPECT_FALSE(agent_->TryBeginUpdate(nullptr));
  engine_->Release();
  caller.join();
  EXPECT_TRUE(got && got->ok());
  EXPECT_TRUE(agent_->TryBeginUpdate(nullptr));
}

TEST_F(UpdateGate, BusyFollowsTheEnginesThreads) {
  EXPECT_FALSE(agent_->Busy());
  for (const char* status : {"running", "approval", "question"}) {
    engine_->SetActive(bj::array{bj::object{{"id", "t"}, {"status", status}}});
    EXPECT_TRUE(agent_->Busy()) << status;
  }
  engine_->SetActive(bj::array{bj::object{{"id", "t"}, {"status", "completed"}}});
  EXPECT_FALSE(agent_->Busy());
  // The completed thread is still listed, so only the desktop flag can make the agent busy now.
  engine_->desktopBusy_ = true;
  EXPECT_TRUE(agent_->Busy());
}

}  // namespace
}  // namespace zarn::agent
