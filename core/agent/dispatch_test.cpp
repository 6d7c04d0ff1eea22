/*
 * Checks where each operation ends up for a desktop or a remote caller under six conditions, with
 * a fake engine behind the agent. A parameterised matrix calls every row of the operation table
 * and compares the outcome with a hand-written rule function, so a new row or a changed rule has
 * to be reflected there too. The tests after it cover what a single outcome cannot show: the
 * parameters the engine receives, replies trimmed for remote callers, project checks, and calls
 * that overlap an epoch change or a close. Every test writes its folders and profile before it
 * calls Online().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <tuple>
#include <thread>

#include "core/agent/errors.h"
#include "core/agent/internal/operations.h"
#include "core/agent/testing/agent_fixture.h"
#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/workspace/errors.h"
#include "core/workspace/testing/git_repo.h"

namespace zarn::agent {
namespace {

namespace bj = boost::json;
using testing::kDevice;
using testing::kLogin;

// kGranted and kUngranted are both remote callers and differ only in the folder they name, the
// shared or the unshared one.
enum class Who { kLocal, kGranted, kUngranted };
// kStaleEpoch belongs to the call, not to the agent: Prepare changes nothing for it and Run lowers
// the epoch it passes. A local call carries no epoch, so there it equals kNormal.
enum class When { kNormal, kOffline, kDisabled, kStaleEpoch, kChangedShare, kUpdating };

const char* name(Who w) {
  switch (w) {
    case Who::kLocal: return "local";
    case Who::kGranted: return "remote";
    case Who::kUngranted: return "remote-ungranted";
  }
  return "";
}
const char* name(When w) {
  switch (w) {
    case When::kNormal: return "normal";
    case When::kOffline: return "offline";
    case When::kDisabled: return "disabled";
    case When::kStaleEpoch: return "stale-epoch";
    case When::kChangedShare: return "changed-share";
    case When::kUpdating: return "updating";
  }
  return "";
}

// Where a call ended up.
// kViews: the thread views refused a read that names no view token;
// kGit: the git pages found no repository in the project folder.
enum class Reached { kEngine, kPreviews, kViews, kGit, kAnswer, kNotAvailable, kPermission, kUpdating, kUnsupported, kOther };

// Operations the engine receives under their own name; Run reports kEngine only when the last
// engine call carries that name.
bool isEngineOp(std::string_view op) {
  for (const char* e : {"status", "models", "threads", "thread", "create", "send", "steer", "stop", "decide",
                        "rename", "archive", "unarchive", "receipt"}) {
    if (op == e) return true;
  }
  return false;
}

// The expected outcome, written from the rules rather than from the code.
Reached expected(const Operation& op, Who who, When when) {
  std::string_view n = op.name;
  // An update outranks every other rule, for the desktop as well, so it has to be tested first.
  if (when == When::kUpdating) return Reached::kUpdating;
  // In this branch only preview looks at the condition; the other local results are the same
  // offline, disabled or with a changed share.
  if (who == Who::kLocal) {
    if (n == "endVisit") return Reached::kUnsupported;
    if (n == "voice.sync") return Reached::kPermission;
    // No path given; parameters where none are allowed.
    if (n == "applyCodex" || n == "launchSharedDesktop" || n == "endDesktopSharing") return Reached::kPermission;
    if (n == "resetCodex" || n == "codexCheck" || n == "projects") return Reached::kAnswer;
    if (n == "testNotice") return Reached::kOther;  // no hook set
    if (isEngineOp(n)) return Reached::kEngine;
    if (n == "threadItem") return Reached::kViews;
    if (n == "git") return Reached::kGit;
    if (n == "preview") {
      // Tunnels need remote access online even for the desktop.
      return when == When::kOffline || when == When::kDisabled ? Reached::kPermission : Reached::kPreviews;
    }
    if (n == "sites" || n == "previewList" || n == "previewStop") return Reached::kPreviews;
    // Administration and notices answer the desktop; an origin is required
    // to sign in or to read a session.
    if (n == "hostStart" || n == "syncHost" || n == "loadSession" || n == "saveSession") return Reached::kOther;
    // Has to follow the named exceptions above, or an admin row that ends in an error would be
    // expected to answer.
    if (op.route == Route::kAdmin || n == "readNotice" || n == "notices" || n == "resolveNotice" ||
        n == "visibleThread") {
      return Reached::kAnswer;
    }
    return Reached::kNotAvailable;
  }
  // A remote caller gets one refusal for every abnormal condition, even where no project is
  // involved: status is kEngine under kNormal but kPermission under kChangedShare.
  if (when != When::kNormal) return Reached::kPermission;
  // Either column alone is enough to keep a row from remote callers.
  if (!op.remote || op.rule == Rule::kLocal) return Reached::kPermission;
  if (n == "readNotice" || n == "projects") return Reached::kAnswer;
  if (n == "previewList" || n == "previewStop" || n == "endVisit") return Reached::kPreviews;
  if (n == "notices" || n == "resolveNotice") return Reached::kAnswer;
  // Free operations check no project, so this stands before the ungranted test and both remote
  // callers get the same result.
  if (op.rule == Rule::kFree) return isEngineOp(n) ? Reached::kEngine : Reached::kNotAvailable;
  // Project operations: the ungranted caller names a project that is not shared.
  if (who == Who::kUngranted) return Reached::kPermission;
  if (op.grant == Grant::kVoice) return Reached::kPermission;  // voice is never allowed yet
  if (n == "sites" || n == "preview") return Reached::kPreviews;
  if (isEngineOp(n)) return Reached::kEngine;
  if (n == "threadItem") return Reached::kViews;
  if (n == "git") return Reached::kGit;
  return Reached::kNotAvailable;
}

// Prepare builds one shared and one unshared project and applies the condition; Run makes one call
// and sorts its result into a Reached. Run reads the folders Prepare fills in, so Prepare has to
// come first.
class Dispatcher : public testing::AgentFixture {
 protected:
  void Prepare(When when) {
    shared_ = Folder("shared");
    other_ = Folder("other");
    State st = Remote();
    AddProject(st, shared_, true);
    AddProject(st, other_, false);
    WriteProfile(st);
    // The link has to be up before the condition is applied, because kOffline acts on the latest
    // link and the other conditions change a running agent.
    Online();
    switch (when) {
      case When::kOffline:
        link_.latest()->Online(false);
        break;
      case When::kDisabled:
        agent_->EditForTesting([](State& s) { s.Enabled = false; });
        break;
      case When::kChangedShare:
        // The path stays the same but the directory behind it is new, so a share tied to the old
        // folder must no longer hold. remove deletes only an empty directory, so nothing may be
        // put into the folder before this.
        std::filesystem::remove(shared_);
        std::filesystem::create_directory(shared_);
        break;
      case When::kUpdating:
        ASSERT_TRUE(agent_->TryBeginUpdate(nullptr));
        break;
      default:
        break;
    }
  }

  Reached Run(const Operation& op, Who who, When when) {
    // One parameter set serves every operation, so what it leaves out shapes the results too:
    // without a view token, threadItem ends as kViews.
    bj::object params{{"cwd", who == Who::kUngranted ? other_ : shared_},
                      {"threadId", "t1"},
                      {"requestId", "r1"},
                      {"id", "n1"}};
    base::Result<bj::value> r = base::Error("unset");
    // The logs keep growing while the matrix runs through the table, so only growth during this
    // call counts.
    size_t engineBefore = engine_->calls().size();
    // Stopping every preview is a side effect of link changes, not a route.
    auto routed = [&] {
      size_t n = 0;
      // Adds 1 for an entry that does not begin with stopAll: and 0 for one that does, so two
      // routed entries and one stopAll: entry give 2.
      for (const auto& l : previews_->log()) n += l.rfind("stopAll:", 0) != 0;
      return n;
    };
    size_t previewsBefore = routed();
    if (who == Who::kLocal) {
      r = agent_->Local(base::Context::Background(), op.name, params);
    } else {
      uint64_t epoch = agent_->EpochForTesting();
      // One below the current epoch stands for a call from before the last change of epoch.
      if (when == When::kStaleEpoch) --epoch;
      r = agent_->RemoteForTesting(base::Context::Background(), kLogin, epoch, op.name, params);
    }
    // The error decides before the logs are read, so a call that reached the engine or the
    // previews and then failed is sorted by its error.
    if (!r.ok()) {
      if (base::Is(r.error(), errPermission)) return Reached::kPermission;
      if (base::Is(r.error(), errUpdating)) return Reached::kUpdating;
      if (base::Is(r.error(), errNotAvailable)) return Reached::kNotAvailable;
      if (base::Is(r.error(), errUnsupportedLocal)) return Reached::kUnsupported;
      if (base::Is(r.error(), errViewChanged)) return Reached::kViews;
      if (base::Is(r.error(), workspace::errGitUnavailable)) return Reached::kGit;
      return Reached::kOther;
    }
    // The name has to match as well as the count, so an engine call made on the side under another
    // name is not taken for the route. The size test comes first and also keeps back() off an
    // empty list.
    if (engine_->calls().size() > engineBefore && engine_->calls().back().op == op.name) return Reached::kEngine;
    if (routed() > previewsBefore) return Reached::kPreviews;
    return Reached::kAnswer;
  }

  std::string shared_, other_;
};

// The tuple order, condition then caller, has to match the order of the value lists in Combine and
// the positions read by the name generator.
class Matrix : public Dispatcher, public ::testing::WithParamInterface<std::tuple<When, Who>> {};

TEST_P(Matrix, EveryOperationAnswersByItsRules) {
  auto [when, who] = GetParam();
  Prepare(when);
  // All rows run against one agent, so what a row changes is still there for the rows after it,
  // and the expectations have to hold in table order.
  for (const Operation& op : OperationTable()) {
    EXPECT_EQ(Run(op, who, when), expected(op, who, when)) << op.name;
  }
  // A name outside the table still meets the update check first; after that the desktop learns it
  // is unsupported, while a remote caller gets the usual refusal.
  Reached unknown = when == When::kUpdating ? Reached::kUpdating
                    : who == Who::kLocal    ? Reached::kUnsupported
                                            : Reached::kPermission;
  // Run takes nothing but the name from this row, so its permissive flags cannot influence the
  // result.
  EXPECT_EQ(Run(Operation{"noSuchOp", true, true, Rule::kFree, Grant::kNone, Route::kAdmin}, who, when), unknown);
}

// Six conditions times three callers give 18 tests.
INSTANTIATE_TEST_SUITE_P(
    AllStates, Matrix,
    ::testing::Combine(::testing::Values(When::kNormal, When::kOffline, When::kDisabled, When::kStaleEpoch,
                                         When::kChangedShare, When::kUpdating),
                       ::testing::Values(Who::kLocal, Who::kGranted, Who::kUngranted)),
    [](const ::testing::TestParamInfo<std::tuple<When, Who>>& info) {
      std::string n = std::string(name(std::get<0>(info.param))) + "_" + name(std::get<1>(info.param));
      // Dashes are not valid in gtest names: kStaleEpoch with kUngranted gives
      // stale-epoch_remote-ungranted, which becomes stale_epoch_remote_ungranted.
      for (char& ch : n) {
        if (ch == '-') ch = '_';
      }
      return n;
    });

// The subject tells the engine who is calling, so it has to come from the agent: a remote caller
// that sends "local" still arrives as remote/device/login. Images given by the client are dropped
// for the desktop as well.
TEST_F(Dispatcher, ClientImagesAndSubjectNeverReachTheEngine) {
  Prepare(When::kNormal);
  bj::object params{{"cwd", shared_},       {"threadId", "t1"}, {"requestId", "r1"}, {"text", "look"},
                    {"images", bj::array{"/etc/shadow.png"}}, {"subject", "local"}};
  ASSERT_TRUE(Dispatch("send", params).ok());
  ASSERT_TRUE(agent_->Local(base::Context::Background(), "send", params).ok());
  // A copy in call order: index 0 is the remote send and index 1 the desktop's.
  auto calls = engine_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].params.contains("images"));
  EXPECT_EQ(calls[0].params.at("subject"), bj::value(std::string("remote/") + kDevice + "/" + kLogin));
  EXPECT_EQ(calls[0].params.at("providerId"), "codex");
  EXPECT_FALSE(calls[1].params.contains("images"));
  EXPECT_EQ(calls[1].params.at("subject"), "local");
  // Another provider is handed on for the engine to refuse.
  params["providerId"] = "other";
  ASSERT_TRUE(Dispatch("send", params).ok());
  EXPECT_EQ(engine_->calls().back().params.at("providerId"), "other");
}

TEST_F(Dispatcher, RemoteStatusCarriesTheGrantAndHidesThePath) {
  Prepare(When::kNormal);
  auto local = agent_->Local(base::Context::Background(), "status", {});
  ASSERT_TRUE(local.ok());
  // Comparing the whole text also pins the member order and shows that the desktop does get the
  // path.
  EXPECT_EQ(base::json::Write(*local),
            R"({"installed":true,"ready":true,"path":"/opt/codex/codex","instanceId":"inst-1"})");
  auto remote = Dispatch("status", {});
  ASSERT_TRUE(remote.ok());
  const bj::object& o = remote->as_object();
  EXPECT_FALSE(o.contains("path"));
  EXPECT_EQ(o.at("viewLeaseMs"), 30000);
  EXPECT_EQ(o.at("threadViewV2"), true);
  // The hash is rebuilt here from device, login, epoch and engine instance, in that order; a field
  // added or moved in the engine step has to be changed here too.
  EXPECT_EQ(o.at("grantVersion"),
            bj::value(base::hashFields({kDevice, kLogin, std::to_string(agent_->EpochForTesting()), "inst-1"})));
}

TEST_F(Dispatcher, ProjectChecksThatRemoteCallersCannotSkip) {
  shared_ = Folder("shared");
  other_ = Folder("other");
  std::string nogit = Folder("nogit");
  // The link leads to the shared folder, so only a comparison of the path as written can refuse
  // it.
  std::filesystem::create_symlink(shared_, tmp_.Sub("link"));
  State st = Remote();
  AddProject(st, shared_, true);
  AddProject(st, nogit, true, /*git=*/false, /*preview=*/false);
  // An unshared project that still carries an id must not pass on its id.
  AddProject(st, other_, false, false, false, std::string(40, 'f'));
  WriteProfile(st);
  Online();
  struct Case {
    const char* op;
    bj::object params;
    bool allowed;
  };
  // The id is optional but has to match once given: null counts as not given, an empty string as a
  // wrong id. Folders are compared as written, so a trailing slash or a symlink is refused. The
  // nogit folder is shared, yet git, sites and preview each need a grant it lacks.
  const Case cases[] = {
      {"threads", {{"cwd", shared_}, {"projectId", std::string(40, 'a')}}, true},
      {"threads", {{"cwd", shared_}, {"projectId", std::string(40, 'b')}}, false},
      {"threads", {{"cwd", shared_}, {"projectId", ""}}, false},
      {"threads", {{"cwd", shared_}, {"projectId", nullptr}}, true},
      {"threads", {{"cwd", other_}, {"projectId", std::string(40, 'f')}}, false},
      {"threads", {{"cwd", other_}}, false},
      {"thread", {{"cwd", shared_ + "/"}, {"threadId", "t"}}, false},
      {"thread", {{"cwd", tmp_.Sub("link")}, {"threadId", "t"}}, false},
      {"git", {{"cwd", nogit}}, false},
      {"sites", {{"cwd", nogit}}, false},
      {"preview", {{"cwd", nogit}}, false},
      {"sites", {{"cwd", shared_}}, true},
  };
  for (const Case& c : cases) {
    auto r = Dispatch(c.op, c.params);
    // Only errPermission counts as refused; a call that passes the checks and fails later for
    // another reason still counts as allowed.
    bool refused = !r.ok() && base::Is(r.error(), errPermission);
    EXPECT_EQ(!refused, c.allowed) << c.op << " " << base::json::Write(c.params)
                                   << (r.ok() ? "" : " -> " + r.error().text());
  }
}

TEST_F(Dispatcher, RemoteGitPagesNeedTheGrantAtEveryPage) {
  workspace::testing::GitRepo repo;
  // Three files with a limit of 2 leave one for a second page, so the first reply has a cursor to
  // continue from.
  for (int i = 0; i < 3; ++i) repo.Write("f" + std::to_string(i) + ".txt", "x\n");
  State st = Remote();
  AddProject(st, repo.path(), true);
  WriteProfile(st);
  Online();
  auto first = Dispatch("git", {{"cwd", repo.path()}, {"limit", 2}});
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->at("total"), 3);
  ASSERT_EQ(first->at("files").as_array().size(), 2u);
  // The grant is withdrawn between the pages; the cursor from the first page must not carry the
  // old permission along.
  agent_->EditForTesting([](State& s) { s.Projects[0].Git = false; });
  auto next = Dispatch("git", {{"cwd", repo.path()}, {"cursor", first->at("nextCursor")}});
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(base::Is(next.error(), errPermission));
}

// For the desktop the action decides: "local" works offline, "start" does not. A remote caller is
// refused "local" even with the link up and the project shared.
TEST_F(Dispatcher, LocalPreviewTunnelsNeedRemoteAccessOnline) {
  Prepare(When::kOffline);
  auto local = agent_->Local(base::Context::Background(), "preview", {{"cwd", shared_}, {"action", "local"}});
  EXPECT_TRUE(local.ok());
  auto start = agent_->Local(base::Context::Background(), "preview", {{"cwd", shared_}, {"action", "start"}});
  ASSERT_FALSE(start.ok());
  EXPECT_TRUE(base::Is(start.error(), errPermission));
  link_.latest()->Online(true);
  auto remoteLocal = Dispatch("preview", {{"cwd", shared_}, {"action", "local"}});
  ASSERT_FALSE(remoteLocal.ok());
  EXPECT_TRUE(base::Is(remoteLocal.error(), errPermission));
}

TEST_F(Dispatcher, MalformedViewFlagsAreRefusedBeforeTheEngine) {
  Prepare(When::kNormal);
  for (const char* key : {"preview", "inlineChecks"}) {
    // The string "yes" is not a bool, so the engine step refuses it instead of reading it as
    // false.
    auto r = agent_->Local(base::Context::Background(), "thread", {{"cwd", shared_}, {"threadId", "t"}, {key, "yes"}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), errViewChanged)) << key;
  }
  ASSERT_TRUE(agent_->Local(base::Context::Background(), "thread",
                            {{"cwd", shared_}, {"threadId", "t"}, {"inlineChecks", true}}).ok());
  // A valid flag passes the check, but for a desktop call it is removed before the engine is
  // called.
  EXPECT_FALSE(engine_->calls().back().params.contains("inlineChecks"));
}

TEST_F(Dispatcher, RemoteReadNoticeSeesOnlyNoticesOfSharedProjects) {
  shared_ = Folder("shared");
  other_ = Folder("other");
  State st = Remote();
  AddProject(st, shared_, true);
  AddProject(st, other_, false);
  st.Notices.push_back(bj::object{{"id", "hidden"}, {"cwd", other_}, {"projectId", std::string(40, 'b')}});
  st.Notices.push_back(bj::object{{"id", "seen"}, {"cwd", shared_}, {"projectId", std::string(40, 'a')}});
  WriteProfile(st);
  Online();
  auto hidden = Dispatch("readNotice", {{"id", "hidden"}});
  ASSERT_TRUE(hidden.ok());
  // The hidden notice gives a successful empty array rather than an error, and the state check
  // below shows that it was not marked as read.
  EXPECT_EQ(*hidden, bj::array{});
  auto seen = Dispatch("readNotice", {{"id", "seen"}});
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen, true);
  State now = agent_->StateForTesting();
  EXPECT_FALSE(now.Notices[0].as_object().contains("read"));
  EXPECT_EQ(now.Notices[1].as_object().at("read"), true);
}

// A send is held inside the engine while a second call notices a replaced folder and moves the
// epoch on. The held send then completes, but its caller gets a refusal instead of the reply.
TEST_F(Dispatcher, ACallAdmittedUnderOneEpochIsVoidedUnderTheNext) {
  shared_ = Folder("shared");
  other_ = Folder("other");
  State st = Remote();
  AddProject(st, shared_, true);
  AddProject(st, other_, true);
  WriteProfile(st);
  Online();
  engine_->Hold("send");
  uint64_t admitted = agent_->EpochForTesting();
  std::optional<base::Result<bj::value>> got;
  std::thread caller([&] { got.emplace(Dispatch("send", {{"cwd", shared_}, {"threadId", "t"}, {"requestId", "r"}})); });
  // The send has to be past admission before the folder is replaced, or it would be refused at the
  // door and never reach the engine.
  engine_->entered().Wait();
  // The other shared folder changes: the next admission switches it off and
  // relaunches the link under a new epoch.
  std::filesystem::remove(other_);
  std::filesystem::create_directory(other_);
  auto refused = Dispatch("status", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_GT(agent_->EpochForTesting(), admitted);
  engine_->Release();
  caller.join();
  // The result is written by the other thread and may be read only after the join above.
  ASSERT_TRUE(got && !got->ok());
  EXPECT_TRUE(base::Is(got->error(), errPermission));
  EXPECT_TRUE(engine_->saw("send"));  // it ran: the client asks for its receipt
  State now = agent_->StateForTesting();
  EXPECT_FALSE(now.Projects[1].Shared);
  EXPECT_TRUE(now.Projects[1].Restricted);
  EXPECT_EQ(now.Folders.count(other_), 0u);
  // The first launch comes from Online and the second from the epoch change; the exact count below
  // rules out a further relaunch by then.
  EXPECT_TRUE(link_.waitLaunches(2));
  EXPECT_EQ(link_.launches(), 2u);
}

// Two sends, one local and one remote, are inside the engine when Close starts; the engine may be
// closed only once both have left it.
TEST_F(Dispatcher, CloseWaitsForOperationsBeforeClosingTheEngine) {
  Prepare(When::kNormal);
  engine_->Hold("send");
  engine_->Stubborn();
  testing::FakeEngine* engine = engine_;
  std::optional<base::Result<bj::value>> local, remote;
  std::thread a([&] {
    local.emplace(agent_->Local(base::Context::Background(), "send", {{"cwd", shared_}, {"threadId", "t"}}));
  });
  engine->entered().Wait();
  std::thread b([&] { remote.emplace(Dispatch("send", {{"cwd", shared_}, {"threadId", "t"}})); });
  // The remote call enters the engine too (both are held there).
  while (engine->calls().size() < 2) std::this_thread::yield();
  // Close blocks until the calls end, so it needs its own thread while this one still has to
  // release them.
  std::thread closer([&] { agent_->Close(); });
  // Close must not close the engine while the calls still run: give it the
  // chance to, then let the calls end.
  EXPECT_FALSE(engine->closedEvent().WaitUntil(base::SteadyClock::now() + std::chrono::milliseconds(200)));
  // Has to come before the joins: the held sends cannot return without it, and Close waits for
  // them.
  engine->Release();
  closer.join();
  a.join();
  b.join();
  EXPECT_TRUE(engine->closed());
  EXPECT_EQ(engine->inFlightAtClose(), 0);
  ASSERT_TRUE(local && local->ok());  // the desktop's call finished normally
  ASSERT_TRUE(remote && !remote->ok());
  EXPECT_TRUE(base::Is(remote->error(), errPermission));
  // Once closed, the agent turns away even the desktop's status call, with errClosing rather than
  // the permission error.
  auto after = agent_->Local(base::Context::Background(), "status", {});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(base::Is(after.error(), errClosing));
}

}  // namespace
}  // namespace zarn::agent
