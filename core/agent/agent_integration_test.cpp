// The agent over the real session engine and the real Codex CLI, whose
// turns run against the local fake model server: desktop and remote calls
// through the dispatcher, and the update decision while a turn runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/agent/agent.h"
#include "core/agent/errors.h"
#include "core/agent/testing/fakes.h"
#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/base/sqlite.h"
#include "core/session/testing/model_replies.h"
#include "core/session/testing/session_fixture.h"
#include "core/sys/fd.h"
#include "core/sys/folder_pin.h"
#include "core/sys/protect.h"

namespace zarn::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
constexpr char kDevice[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kLogin[] = "user@example.com";
constexpr auto kTurnLimit = 30s;

base::Context Background() { return base::Context::Background(); }

class RealAgent : public session::testing::RealCodexFixture {
 protected:
  void SetUp() override {
    RealCodexFixture::SetUp();
    if (IsSkipped()) return;
    ::setenv("XDG_CONFIG_HOME", tmp_.Sub("config").c_str(), 1);
    bj::array rules{
        bj::object{{"match", "STREAM"}, {"events", session::testing::Streamed({"Zarn ", "answers."})}},
        bj::object{{"match", "SLOW"}, {"events", session::testing::Streamed({"thinking ", "on"}, true)}, {"hang", true}},
    };
    model_.Rules(base::json::Write(rules));
    ASSERT_TRUE(model_.Start()) << model_.error();
    model_.UseFrom(home_);

    // Remote access on, with the work folder shared.
    State st = DefaultState("pc");
    st.Server = "https://control.example";
    st.Token = "device-token";
    st.DeviceID = kDevice;
    st.Enabled = true;
    Project p;
    p.Cwd = work_;
    p.Name = "work";
    p.Shared = true;
    p.ProjectID = std::string(40, 'a');
    st.Projects.push_back(p);
    st.Folders[work_] = *sys::FolderPinText(work_);
    std::filesystem::create_directories(data_);
    auto db = base::sqlite::Db::Open(data_ + "/" + kDatabaseFile);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec("CREATE TABLE config (id INTEGER PRIMARY KEY,data BLOB NOT NULL)").ok());
    auto ins = (*db)->Prepare("INSERT INTO config(id,data) VALUES(1,?)");
    ASSERT_TRUE(ins.ok());
    ins->BindBlob(1, *sys::Protect(WriteState(st)));
    ASSERT_TRUE(ins->Step().ok());
    (*db)->Close();

    Options opts;
    opts.runLink = link_.runner();
    auto a = Agent::New(data_, std::move(opts));
    ASSERT_TRUE(a.ok()) << a.error().text();
    agent_ = std::move(*a);
    agent_->Start();
    host_ = link_.latest();
    ASSERT_NE(host_, nullptr);
    host_->Online(true);
  }
  void TearDown() override {
    if (agent_) agent_->Close();
    ::unsetenv("XDG_CONFIG_HOME");
    RealCodexFixture::TearDown();
  }

  base::Result<bj::value> Remote(const std::string& op, bj::object params) {
    params["cwd"] = work_;
    return host_->Dispatch(Background(), kLogin, op, params);
  }
  base::Result<bj::value> Desk(const std::string& op, bj::object params) {
    params["cwd"] = work_;
    return agent_->Local(Background(), op, params);
  }

  bj::object ReadUntil(const std::string& id, const std::function<bool(const bj::object&)>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit;;) {
      auto r = Remote("thread", {{"threadId", id}});
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
      if (!r.ok()) return {};
      if (done(r->as_object())) return r->as_object();
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "gave up waiting: " << base::json::Write(*r);
        return r->as_object();
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  size_t ModelRequests(const std::string& marker) const { return model_.RequestsMentioning(marker); }

  session::testing::FakeModelServer model_{tmp_.Sub("rules.json")};
  testing::FakeLink link_;
  transport::Host* host_ = nullptr;
  std::unique_ptr<Agent> agent_;
};

TEST_F(RealAgent, RemoteSendRunsOnceAsTheRemoteCallerWithoutClientImages) {
  auto status = Remote("status", {});
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_FALSE(status->as_object().contains("path"));
  std::string instance(status->at("instanceId").as_string());
  EXPECT_EQ(status->at("grantVersion"),
            bj::value(base::hashFields({kDevice, kLogin, std::to_string(agent_->EpochForTesting()), instance})));
  auto local = agent_->Local(Background(), "status", {});
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->at("path"), bj::value(real_));

  auto made = Desk("create", {{"requestId", "c1"}});
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::string id(made->at("id").as_string());
  // A local image the phone should not be able to make Codex read.
  zarn::testing::WriteFile(tmp_.Sub("secret.png"), "\x89PNG\r\n\x1a\n secret");
  bj::object send{{"threadId", id}, {"requestId", "s1"}, {"text", "STREAM now"},
                  {"images", bj::array{bj::string(tmp_.Sub("secret.png"))}}, {"subject", "local"}};
  auto sent = Remote("send", send);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  bj::value turn = sent->at("turnId");
  bj::object done = ReadUntil(id, [&](const bj::object& r) { return r.at("turnId") == turn && r.at("status") != "running"; });
  EXPECT_EQ(done.at("status"), "completed");
  EXPECT_EQ(ModelRequests("STREAM now"), 1u);
  EXPECT_EQ(ModelRequests("secret.png"), 0u);  // Codex names an image it was given

  // The request is bound to the remote caller: its receipt is there for
  // that caller only.
  auto mine = Remote("receipt", {{"requestId", "s1"}});
  ASSERT_TRUE(mine.ok()) << mine.error().text();
  EXPECT_EQ(mine->at("state"), "executed");
  auto desk = Desk("receipt", {{"requestId", "s1"}});
  ASSERT_TRUE(desk.ok()) << desk.error().text();
  EXPECT_NE(desk->at("state"), "executed");
  // The same remote request again is answered from the ledger.
  auto again = Remote("send", send);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *sent);
  EXPECT_EQ(ModelRequests("STREAM now"), 1u);

  // Version-2 views and the synced plain read go through the views, for
  // both callers: a view frame, then a snapshot followed by an empty delta.
  for (bool remote : {false, true}) {
    bj::object view{{"threadId", id}, {"viewVersion", 2}};
    auto frame = remote ? Remote("thread", view) : Desk("thread", view);
    ASSERT_TRUE(frame.ok()) << frame.error().text();
    EXPECT_EQ(frame->at("id"), bj::value(id));
    EXPECT_TRUE(frame->as_object().contains("messages"));
    bj::object plain{{"threadId", id}, {"syncVersion", 1}};
    auto first = remote ? Remote("thread", plain) : Desk("thread", plain);
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first->at("syncMode"), "snapshot");
    plain["afterSeq"] = first->at("eventSeq");
    plain["streamId"] = first->at("streamId");
    auto next = remote ? Remote("thread", plain) : Desk("thread", plain);
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next->at("syncMode"), "delta");
    EXPECT_TRUE(next->at("changes").as_array().empty());
  }
}

TEST_F(RealAgent, NoUpdateWhileATurnRunsAndNoOperationAfterOne) {
  auto made = Desk("create", {{"requestId", "c1"}});
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::string id(made->at("id").as_string());
  auto sent = Desk("send", {{"threadId", id}, {"requestId", "s1"}, {"text", "SLOW please"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  bj::value turn = sent->at("turnId");
  ReadUntil(id, [&](const bj::object& r) {
    bool thinking = false;
    for (const auto& m : r.at("messages").as_array()) thinking = thinking || m.at("text") == "thinking ";
    return r.at("status") == "running" && thinking;
  });
  EXPECT_TRUE(agent_->Busy());
  EXPECT_TRUE(agent_->UpdateBusy());
  EXPECT_FALSE(agent_->TryBeginUpdate(nullptr));

  auto stopped = Desk("stop", {{"threadId", id}, {"requestId", "x1"}, {"turnId", turn}});
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  ReadUntil(id, [&](const bj::object& r) { return r.at("status") != "running"; });
  bool idle = false;
  for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit; !idle;) {
    idle = !agent_->UpdateBusy();
    if (idle || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(idle) << "the engine never came to rest";
  EXPECT_FALSE(agent_->Busy());
  ASSERT_TRUE(agent_->TryBeginUpdate([] { return true; }));
  for (auto r : {Desk("status", {}), Remote("status", {})}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), errUpdating));
  }
}

}  // namespace
}  // namespace zarn::agent
