// Remote access as a user does it: the real `zarn --background` with a
// temporary data folder and the real Codex (turns against the local fake
// model), the account signed in through the instance pipe against the fake
// control service, a project shared, and headless Chromium (the
// data-channel protocol of the browser client) driving a Codex turn: lists, reads, sends, sees the heartbeat
// turn "approval", decides it and reads the finished turn; then the share
// is withdrawn and the next remote call is refused. A second test pages a
// shared repository's git changes and one diff from the browser while the
// project's git grant holds, and is refused without it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "core/agent/errors.h"
#include "core/base/json.h"
#include "core/session/testing/model_replies.h"
#include "core/session/testing/session_fixture.h"
#include "core/workspace/testing/git_repo.h"
#include "tests/e2e/access/background_fixture.h"
#include "tests/e2e/transport/remote_fixture.h"

namespace zarn::e2e {
namespace {

using session::testing::Call;
using session::testing::Said;
constexpr char kPassword[] = "correct horse";
constexpr auto kTurnLimit = 60s;

// A command that must leave the sandbox, so Codex asks first.
bj::array Escalated(const std::string& cmd) {
  return Call("exec_command", {{"cmd", cmd},
                               {"yield_time_ms", 2000},
                               {"sandbox_permissions", "require_escalated"},
                               {"justification", "The fake model wants to run this outside the sandbox."}});
}

class RemoteAccess : public BackgroundFixture {
 protected:
  void SetUp() override {
    bj::array rules{
        bj::object{{"match", "DEPLOY"}, {"events", Escalated("printf shipped > deployed.txt && cat deployed.txt")}},
        bj::object{{"sample", "after-tool-output.sse"}},
    };
    StartBackground(base::json::Write(rules));
    if (IsSkipped() || HasFatalFailure()) return;
    bj::object cfg{{"trickle", false},          {"logins", bj::object{{kLogin, true}}},
                   {"accounts", bj::object{{kLogin, kPassword}}}, {"acceptRegistration", true},
                   {"token", "account-token-7"}, {"deviceId", "none-yet"}};
    svc_ = std::make_unique<ControlService>(bj::serialize(cfg));
    ASSERT_TRUE(svc_->ok()) << "the fake control service did not start";
    page_ = std::make_unique<RemoteClient>();
    ASSERT_TRUE(page_->ready()) << "Chromium did not start";
  }
  void TearDown() override {
    page_.reset();
    BackgroundFixture::TearDown();
  }

  // The page's call; the reply's "data", or its "error" text in *err.
  bj::value Remote(const std::string& op, bj::object params, std::string* err = nullptr) {
    auto r = page_->Do({{"cmd", "call"}, {"op", op}, {"params", std::move(params)}, {"opts", bj::object{}}}, "reply");
    if (!r) {
      if (err) *err = "no reply: " + page_->last_error();
      return nullptr;
    }
    const bj::object& reply = (*r)["reply"].as_object();
    if (const bj::value* e = reply.if_contains("error")) {
      if (err) *err = std::string(e->as_string());
      return nullptr;
    }
    return reply.at("data");
  }
  bj::object Control(const std::string& path) {
    auto r = page_->Do({{"cmd", "control"}, {"url", svc_->control(path)}}, "control");
    return r ? (*r)["body"].as_object() : bj::object{};
  }
  bool Connect() {
    auto c = page_->Do({{"cmd", "connect"}, {"control", svc_->relay()}, {"login", kLogin}, {"trickle", false},
                        {"iceServers", bj::array{}}, {"relayOnly", false},
                        // the real program gathers on the machine's own interfaces
                        {"anyCandidates", true}},
                       "connected");
    if (!c) ADD_FAILURE() << page_->last_error();
    return c.has_value();
  }
  // Reads the thread until done says so.
  bj::object ReadUntil(const bj::object& params, const std::function<bool(const bj::object&)>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit;;) {
      std::string err;
      bj::value r = Remote("thread", params, &err);
      if (!r.is_object()) {
        ADD_FAILURE() << "thread: " << err;
        return {};
      }
      if (done(r.as_object())) return r.as_object();
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "gave up: " << bj::serialize(r);
        return r.as_object();
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // Waits for the PC's link to be up.
  void WaitOnline() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; Desk("settings").at("online") != true;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << bj::serialize(Desk("settings"));
      std::this_thread::sleep_for(50ms);
    }
  }
  // A new page connected to the PC's current link (a share change starts a new one).
  void Reconnect() {
    WaitOnline();
    if (HasFatalFailure()) return;
    page_ = std::make_unique<RemoteClient>();
    ASSERT_TRUE(page_->ready());
    ASSERT_TRUE(Connect());
  }
  // The account signs in, the PC opens work_ and the first sign-in shares it;
  // returns once the PC is online.
  void SignInAndShare() {
    // The account signs in (as the front-end does) and hands its token to the PC.
    auto signIn = page_->Do({{"cmd", "control"},
                             {"url", svc_->origin() + "/v1/session"},
                             {"method", "POST"},
                             {"body", bj::object{{"email", kLogin}, {"password", kPassword}}}},
                            "control");
    ASSERT_TRUE(signIn);
    ASSERT_EQ((*signIn)["status"], 200);
    std::string token((*signIn)["body"].at("token").as_string());
    ASSERT_EQ(Desk("saveSession", {{"server", svc_->origin()}, {"token", token}}), bj::value(true));
    bj::value opened = Desk("openProject", {{"cwd", work_}});
    EXPECT_EQ(opened.at("shared"), false);
    bj::value synced = Desk("syncHost", {{"server", svc_->origin()}, {"email", kLogin}, {"token", token}});
    ASSERT_TRUE(synced.is_object());
    EXPECT_EQ(synced.at("enabled"), true);
    // The first sign-in shares the project and registers a new device.
    WaitOnline();
    EXPECT_EQ(Desk("settings").at("reason"), "");
  }

  std::unique_ptr<RemoteClient> page_;
};

TEST_F(RemoteAccess, SignInShareFollowAndDecideFromTheBrowser) {
  SignInAndShare();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(Connect());
  std::string err;
  bj::value projects = Remote("projects", {}, &err);
  ASSERT_TRUE(projects.is_array()) << err;
  ASSERT_EQ(projects.as_array().size(), 1u);
  EXPECT_EQ(projects.at(0).at("cwd"), bj::value(work_));
  std::string projectId(projects.at(0).at("projectId").as_string());

  bj::value made = Remote("create", {{"cwd", work_}, {"requestId", "web-create-1"}}, &err);
  ASSERT_TRUE(made.is_object()) << err;
  std::string thread(made.at("id").as_string());
  bj::value threads = Remote("threads", {{"cwd", work_}, {"projectId", projectId}}, &err);
  ASSERT_TRUE(threads.is_array()) << err;
  bool listed = false;
  for (const auto& t : threads.as_array()) listed = listed || t.at("id") == bj::value(thread);
  EXPECT_TRUE(listed) << bj::serialize(threads);

  bj::value sent = Remote("send", {{"cwd", work_}, {"threadId", thread}, {"requestId", "web-send-1"},
                                   {"text", "DEPLOY the site"}}, &err);
  ASSERT_TRUE(sent.is_object()) << err;
  bj::value turn = sent.at("turnId");
  bj::object read{{"cwd", work_}, {"threadId", thread}};
  bj::object waiting = ReadUntil(read, [](const bj::object& t) { return !t.at("pending").as_array().empty(); });
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(waiting.at("status"), "approval");
  bj::object ask = waiting.at("pending").as_array()[0].as_object();

  // The heartbeat carries the approval to the service (for web pushes).
  bool sawApproval = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !sawApproval;) {
    std::string beats = bj::serialize(Control("/test/heartbeats"));
    sawApproval = beats.find(R"("status":"approval")") != std::string::npos;
    if (sawApproval || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(sawApproval) << bj::serialize(Control("/test/heartbeats"));
  // The notice is there for the phone too, under the same event id.
  bj::value notices = Remote("notices", {}, &err);
  ASSERT_TRUE(notices.is_array()) << err;
  ASSERT_FALSE(notices.as_array().empty());
  EXPECT_EQ(notices.at(0).at("status"), "approval");
  EXPECT_EQ(notices.at(0).at("pendingNow"), true);

  bj::value decided = Remote("decide", {{"cwd", work_}, {"threadId", thread}, {"requestId", "web-decide-1"},
                                        {"turnId", turn}, {"interactionId", ask.at("id")}, {"decision", "accept"}},
                             &err);
  ASSERT_FALSE(decided.is_null()) << err;
  bj::object done = ReadUntil(read, [&](const bj::object& t) {
    return t.at("turnId") == turn && t.at("status") != "running" && t.at("status") != "approval";
  });
  EXPECT_EQ(done.at("status"), "completed");
  std::string all = bj::serialize(done.at("messages"));
  EXPECT_NE(all.find("shipped"), std::string::npos) << all;
  EXPECT_EQ(zarn::testing::ReadFile(work_ + "/deployed.txt"), "shipped");

  // The share is withdrawn on the PC: the link ends, and a new visit is refused.
  bj::value off = Desk("share", {{"cwd", work_}, {"shared", false}});
  EXPECT_EQ(off.at("shared"), false);
  EXPECT_EQ(Desk("settings").at("enabled"), false);
  Remote("projects", {}, &err);
  EXPECT_FALSE(err.empty());
  // Sharing it again starts a new device; the old project id is gone for good.
  Desk("share", {{"cwd", work_}, {"shared", true}});
  Reconnect();
  if (HasFatalFailure()) return;
  err.clear();
  Remote("threads", {{"cwd", work_}, {"projectId", projectId}}, &err);
  EXPECT_EQ(err, agent::errPermission.text);
}

TEST_F(RemoteAccess, GitChangePagesFollowTheProjectsGitGrant) {
  // work_ is a repository with one commit and then changes: two edits, one new file.
  auto [code, out] = workspace::testing::RunShell(
      work_,
      "set -e\ngit init -q -b main . && printf 'one\\n' > a.txt && printf 'two\\n' > b.txt && git add -A && "
      "git commit -qm first && printf 'one more\\n' >> a.txt && printf 'three\\n' > b.txt && printf 'new\\n' > c.txt",
      workspace::testing::FixtureEnvironment());
  ASSERT_EQ(code, 0) << out;
  SignInAndShare();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Connect());
  std::string err;
  bj::value projects = Remote("projects", {}, &err);
  ASSERT_TRUE(projects.is_array()) << err;
  ASSERT_EQ(projects.as_array().size(), 1u);
  bj::object at{{"cwd", work_}, {"projectId", projects.at(0).at("projectId")}};
  auto git = [&](bj::object extra, std::string* e) {
    bj::object params = at;
    for (auto& [k, v] : extra) params[k] = v;
    e->clear();
    return Remote("git", std::move(params), e);
  };

  // Shared without its git grant: the change pages are refused.
  EXPECT_TRUE(git({{"limit", 1}}, &err).is_null());
  EXPECT_EQ(err, agent::errPermission.text);

  // Granted on the PC (a new link): the list comes page by page, then one file's diff.
  EXPECT_EQ(Desk("share", {{"cwd", work_}, {"shared", true}, {"git", true}}).at("git"), true);
  Reconnect();
  if (HasFatalFailure()) return;
  bj::value first = git({{"limit", 1}}, &err);
  ASSERT_TRUE(first.is_object()) << err;
  EXPECT_EQ(first.at("branch"), "main");
  EXPECT_EQ(first.at("total"), 3);
  ASSERT_EQ(first.at("files").as_array().size(), 1u);
  ASSERT_TRUE(first.at("nextCursor").is_string()) << bj::serialize(first);
  bj::value rest = git({{"cursor", first.at("nextCursor")}}, &err);
  ASSERT_TRUE(rest.is_object()) << err;
  std::set<std::string> paths;
  for (const bj::value* page : {&first, &rest}) {
    for (const auto& f : page->at("files").as_array()) paths.insert(std::string(f.at("path").as_string()));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "b.txt", "c.txt"})) << bj::serialize(rest);
  bj::object which{{"path", "a.txt"}};
  for (const bj::value* page : {&first, &rest}) {
    for (const auto& f : page->at("files").as_array()) {
      if (f.at("path") == "a.txt" && f.as_object().contains("version")) which["version"] = f.at("version");
    }
  }
  bj::value diff = git(which, &err);
  ASSERT_TRUE(diff.is_object()) << err;
  std::string text(diff.at("diff").as_string());
  EXPECT_NE(text.find("+one more"), std::string::npos) << text;

  // The grant is withdrawn on the PC: the next visit's page is refused.
  EXPECT_EQ(Desk("share", {{"cwd", work_}, {"shared", true}, {"git", false}}).at("git"), false);
  Reconnect();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(git({{"limit", 1}}, &err).is_null());
  EXPECT_EQ(err, agent::errPermission.text);
}

}  // namespace
}  // namespace zarn::e2e
