// The monitor: keep-awake policy and requests, overview events and the
// heartbeat signal, notices found by observations and the popup filter.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/agent/errors.h"
#include "core/agent/internal/monitor.h"
#include "core/agent/testing/agent_fixture.h"
#include "core/base/crypto.h"
#include "core/base/json.h"

namespace zarn::agent {
namespace {

namespace bj = boost::json;
using testing::kDevice;

// Builds one row as the engine's Active() would list it. The turn id is fixed at turn-1, which is
// why the digests expected below contain that text.
bj::object Thread(const std::string& cwd, const std::string& id, const std::string& status,
                  bj::array pending = {}, int64_t updated = 1000, bool notify = true) {
  return bj::object{{"cwd", cwd},         {"id", id},         {"turnId", "turn-1"},   {"title", "T " + id},
                    {"status", status},   {"canNotify", notify}, {"updatedAt", updated}, {"pending", pending}};
}
// One entry for a thread's pending list; its type becomes the status of the event made from it.
bj::object Ask(const std::string& id, const std::string& type = "approval") {
  return bj::object{{"id", id}, {"type", type}, {"turnId", "turn-1"}};
}

TEST(WakePolicy, ReasonsInOrderAndPowerSource) {
  struct Case {
    const char* name;
    bool busy, online;
    int conns;
    bool mains, keepAwake, stayOnline, battery, disableRemote;
    bool want;
    const char* reason;
  };
  // Columns follow the struct: busy, online, conns, mains, keepAwake, stayOnline, battery,
  // disableRemote, then the expected result. In the row with all three reasons, they are joined in
  // a fixed order: local work, connected devices, staying online. In the last row three
  // connections and stayOnline count for nothing because the link is offline.
  const Case cases[] = {
      {"idle", false, false, 0, true, true, false, false, false, false, "当前没有保持唤醒的请求"},
      {"busy on battery", true, false, 0, false, true, false, false, false, false, "使用电池，允许系统自动休眠"},
      {"busy on mains", true, false, 0, true, true, false, false, false, true, "本机任务执行中或等待处理"},
      {"busy, keep-awake off", true, false, 0, true, false, false, false, false, false, "当前没有保持唤醒的请求"},
      {"all three", true, true, 2, true, true, true, false, false, true,
       "本机任务执行中或等待处理、有设备正在远程控制、已开启远程常驻"},
      {"remote awake off", false, true, 1, true, true, false, false, true, false, "当前没有保持唤醒的请求"},
      {"battery allowed", false, true, 1, false, true, false, true, false, true, "有设备正在远程控制"},
      {"connections offline", false, false, 3, true, true, true, false, false, false, "当前没有保持唤醒的请求"},
  };
  for (const auto& c : cases) {
    // The four settings under test are overwritten for each row, so the defaults of those fields
    // do not matter.
    State st = DefaultState("pc");
    st.KeepAwake = c.keepAwake;
    st.StayOnline = c.stayOnline;
    st.Battery = c.battery;
    st.DisableRemoteAwake = c.disableRemote;
    auto [want, reason] = wakePolicy(c.busy, c.online, c.conns, c.mains, st);
    EXPECT_EQ(want, c.want) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// One shared and one unshared folder, so a test can tell rules that depend on sharing from rules
// that do not.
class Monitor : public testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    shared_ = Folder("shared");
    other_ = Folder("other");
  }
  // The shared folder is added first and so is project 0, the one whose id the tests expect as
  // forty times the letter a. The profile is written before the agent opens it.
  void Start(bool online = true) {
    State st = Remote();
    AddProject(st, shared_, true);
    AddProject(st, other_, false);
    WriteProfile(st);
    if (online) {
      Online();
    } else {
      Open().Start();
    }
  }
  bj::value Settings() { return *agent_->Local(base::Context::Background(), "settings", {}); }
  // Takes the signal as well as testing it, so a second call reports only a newer notification.
  bool Signalled() { return link_.latest()->Updates->TryTake(); }

  std::string shared_, other_;
};

TEST_F(Monitor, KeepAwakeFollowsWorkAndRetriesARefusal) {
  Start(false);
  agent_->TickForTesting();
  // An idle tick finds the wanted state equal to the held one and returns before making a power
  // request, though it still updates the reason.
  EXPECT_TRUE(power_.requests().empty());
  EXPECT_EQ(Settings().at("awakeReason"), "当前没有保持唤醒的请求");

  // The thread runs in the unshared folder: local work keeps the PC awake whether or not its
  // project is shared.
  engine_->SetActive({Thread(other_, "t1", "running")});
  power_.refuse(true);
  agent_->TickForTesting();
  // A refusal leaves awake_ false, so the next tick again sees a difference and repeats the
  // request.
  EXPECT_EQ(Settings().at("awake"), false);
  EXPECT_EQ(Settings().at("awakeReason"), bj::value(errPowerRefused.text));
  power_.refuse(false);
  agent_->TickForTesting();
  EXPECT_TRUE(power_.held());
  EXPECT_EQ(Settings().at("awake"), true);
  EXPECT_EQ(Settings().at("awakeReason"), "本机任务执行中或等待处理");
  // Two requests to hold: the refused one and the accepted one. The idle tick added none.
  EXPECT_EQ(power_.requests(), (std::vector<bool>{true, true}));

  // The monitor ending while the request is held releases it.
  agent_->Close();
  // Leaving its loop, watch() finds awake_ set and makes one last call to let go of the request.
  EXPECT_FALSE(power_.held());
}

TEST_F(Monitor, EventsWakeTheHeartbeatOnlyForStatusChanges) {
  Start();
  // Two approvals: two events, none with the thread's own status; other
  // projects and threads that may not notify give none.
  engine_->SetActive({Thread(shared_, "t1", "approval", {Ask("i1"), Ask("i2")}),
                      Thread(other_, "t2", "running"), Thread(shared_, "t3", "running", {}, 1, false)});
  auto events = link_.latest()->Snapshot();
  ASSERT_EQ(events.size(), 2u);
  // The id is the digest of device, thread, turn and interaction ids joined without separators,
  // here ending in t1, turn-1 and i1.
  EXPECT_EQ(events[0].ID, base::digest(std::string(kDevice) + "t1turn-1i1"));
  EXPECT_EQ(events[1].ID, base::digest(std::string(kDevice) + "t1turn-1i2"));
  EXPECT_EQ(events[0].Status, "approval");
  EXPECT_EQ(events[0].Project, std::string(40, 'a'));
  EXPECT_EQ(events[0].Updated, 1000);

  agent_->TickForTesting();
  // Snapshot() does not touch the states the monitor last reported, so this tick still finds a
  // difference and signals.
  EXPECT_TRUE(Signalled());
  agent_->TickForTesting();
  EXPECT_FALSE(Signalled());
  // updatedAt alone: no wake-up.
  engine_->SetActive({Thread(shared_, "t1", "approval", {Ask("i1"), Ask("i2")}, 2000)});
  agent_->TickForTesting();
  EXPECT_FALSE(Signalled());
  // The two approval events give way to a single running event whose id has no interaction part,
  // so both the ids and the status differ.
  engine_->SetActive({Thread(shared_, "t1", "running", {}, 3000)});
  agent_->TickForTesting();
  EXPECT_TRUE(Signalled());

  // Offline and back: the first tick signals again.
  link_.latest()->Online(false);
  // The offline tick clears the reported states. Without it the unchanged running event would
  // compare equal after reconnecting and no signal would follow.
  agent_->TickForTesting();
  EXPECT_TRUE(link_.latest()->Snapshot().empty());
  link_.latest()->Online(true);
  agent_->TickForTesting();
  EXPECT_TRUE(Signalled());
}

TEST_F(Monitor, SnapshotOfAnOldEpochIsEmpty) {
  Start();
  engine_->SetActive({Thread(shared_, "t1", "running")});
  transport::Host* old = link_.latest();
  // The callbacks are copied now because saving the settings starts a new link, after which the
  // old host should not be relied on.
  std::function<std::vector<overview::Event>()> oldSnapshot = old->Snapshot;
  auto oldOnline = old->Online;
  // The new name starts another generation, so the epoch held by the copied callbacks is out of
  // date.
  ASSERT_TRUE(agent_->Local(base::Context::Background(), "saveSettings", {{"name", "renamed"}}).ok());
  EXPECT_TRUE(oldSnapshot().empty());
  // The old link's later report changes nothing.
  oldOnline(true);
  // onlineFor() drops the stale epoch, so the agent still shows the offline state and the
  // connecting reason set by launchLocked().
  EXPECT_EQ(Settings().at("online"), false);
  EXPECT_EQ(Settings().at("reason"), "正在接入");
}

class Notices : public Monitor {
 protected:
  std::vector<std::string> shown_;
  // The hook runs on whichever thread made the observation, usually the monitor's, while the test
  // reads the list from its own.
  std::mutex shownMu_;
  void WithHook() {
    agent_->Notice = [this](const std::string& id, const std::string&) {
      std::lock_guard<std::mutex> lock(shownMu_);
      shown_.push_back(id);
    };
  }
  size_t Shown() {
    std::lock_guard<std::mutex> lock(shownMu_);
    return shown_.size();
  }
  bj::array Rows() { return agent_->Local(base::Context::Background(), "notices", {})->as_array(); }
  // Sets up the same projects as Start(), but installs the hook between opening and starting, so
  // it is in place before the monitor thread can read it.
  void StartWithHook() {
    State st = Remote();
    AddProject(st, shared_, true);
    AddProject(st, other_, false);
    WriteProfile(st);
    Open();
    WithHook();
    agent_->Start();
    link_.latest()->Online(true);
  }
};

TEST_F(Notices, AFinishedTurnNotifiesOnceAcrossTicksAndRestarts) {
  StartWithHook();
  engine_->SetActive({Thread(shared_, "t1", "completed")});
  agent_->TickForTesting();
  agent_->TickForTesting();
  // The second tick sees the same finished turn again, and its id is already known, so the hook is
  // not called twice.
  EXPECT_EQ(Shown(), 1u);
  bj::array rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const bj::object& n = rows[0].as_object();
  EXPECT_EQ(n.at("text"), "本轮任务已完成");
  EXPECT_EQ(n.at("id"), bj::value(noticeId("t1", "turn-1", "", "completed")));
  // A finished turn has no interaction id, so the digest input stops after the turn id.
  EXPECT_EQ(n.at("eventId"), bj::value(base::digest(std::string(kDevice) + "t1turn-1")));
  EXPECT_EQ(n.at("projectId"), bj::value(std::string(40, 'a')));

  agent_->Close();
  agent_.reset();
  Open();
  WithHook();
  agent_->Start();
  engine_->SetActive({Thread(shared_, "t1", "completed")});
  agent_->TickForTesting();
  // After the restart storeNotices() finds the id among the notices loaded from the profile, so
  // nothing is added or shown.
  EXPECT_EQ(Shown(), 1u);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(Notices, ApprovalsListingsAndTheLimit) {
  StartWithHook();
  bj::array many;
  // 230 approvals exceed the limit. Finished turns come first in the collected list and storing
  // starts from its end, so i229 down to i30 fill the 200 places and the completion of t2 is left
  // out.
  for (int i = 0; i < 230; ++i) many.push_back(Ask("i" + std::to_string(i)));
  engine_->SetActive({Thread(shared_, "t1", "approval", many), Thread(other_, "t2", "completed")});
  agent_->TickForTesting();
  bj::array rows = Rows();
  ASSERT_EQ(rows.size(), kNoticeLimit);
  // Only the ones collected last are kept: the newest first.
  EXPECT_EQ(rows[0].at("interactionId"), "i229");
  EXPECT_EQ(rows[199].at("interactionId"), "i30");
  EXPECT_EQ(rows[0].at("pendingNow"), true);

  // Remote devices see only notices of shared projects, with their own event ids.
  auto remote = Dispatch("notices", {});
  ASSERT_TRUE(remote.ok());
  for (const auto& r : remote->as_array()) EXPECT_EQ(r.at("cwd"), bj::value(shared_));
  for (const auto& r : remote->as_array()) EXPECT_FALSE(r.as_object().contains("localFolder"));

  // An answered approval is no longer pending.
  engine_->SetActive({});
  // The notice itself stays stored; pendingNow is worked out anew for each listing from the
  // engine's current threads.
  EXPECT_EQ(Rows()[0].at("pendingNow"), false);
}

TEST_F(Notices, LocalFoldersBindToTheirFirstShare) {
  StartWithHook();
  std::string later = Folder("later"), moved = Folder("moved");
  engine_->SetActive({Thread(later, "t1", "completed"), Thread(moved, "t2", "failed")});
  agent_->TickForTesting();
  State st = agent_->StateForTesting();
  ASSERT_EQ(st.Notices.size(), 2u);
  // Neither folder is a project yet, so each notice records the folder's identity in place of a
  // project id.
  for (const auto& n : st.Notices) EXPECT_FALSE(base::json::str(&n, "localFolder").empty());
  // The same path, another folder: stays unbound.
  std::filesystem::remove(moved);
  // Recreating the directory keeps the path but changes the identity, so the notice must not
  // attach to the new folder.
  std::filesystem::create_directory(moved);
  for (const std::string& f : {later, moved}) {
    ASSERT_TRUE(agent_->Local(base::Context::Background(), "share", {{"cwd", f}, {"shared", true}}).ok());
  }
  st = agent_->StateForTesting();
  std::map<std::string, const bj::object*> byCwd;
  // The map points into st, so st must not change while it is used.
  for (const auto& n : st.Notices) byCwd[base::json::str(&n, "cwd")] = &n.as_object();
  EXPECT_FALSE(byCwd[later]->contains("localFolder"));
  // Index 2, because the fixture's two projects come before the first one shared here.
  EXPECT_EQ(byCwd[later]->at("projectId"), bj::value(st.Projects[2].ProjectID));
  EXPECT_FALSE(byCwd[moved]->contains("projectId"));
}

TEST_F(Notices, ResolveNoticeRules) {
  StartWithHook();
  engine_->SetActive({Thread(shared_, "t1", "completed"), Thread(other_, "t2", "completed")});
  agent_->TickForTesting();
  std::string mine = noticeId("t1", "turn-1", "", "completed");
  std::string local = noticeId("t2", "turn-1", "", "completed");
  std::string event = base::digest(std::string(kDevice) + "t1turn-1");
  struct Case {
    const char* name;
    bool remote;
    bj::object params;
    bool found;
  };
  // A remote caller matches the route computed now, a local one the stored event id. An id of 129
  // characters is one over the limit.
  const Case cases[] = {
      {"by id", true, {{"id", mine}}, true},
      {"by event id", true, {{"id", event}}, true},
      {"local by event id", false, {{"id", event}}, true},
      {"its project", true, {{"id", mine}, {"projectId", std::string(40, 'a')}}, true},
      {"another project", true, {{"id", mine}, {"projectId", std::string(40, 'b')}}, false},
      {"unshared, remote", true, {{"id", local}}, false},
      {"unshared, local", false, {{"id", local}}, true},
      {"too long", false, {{"id", std::string(129, 'a')}}, false},
      {"empty", false, {{"id", ""}}, false},
  };
  for (const auto& c : cases) {
    auto r = c.remote ? Dispatch("resolveNotice", c.params)
                      : agent_->Local(base::Context::Background(), "resolveNotice", c.params);
    // A notice that cannot be found is not an error: the call succeeds and its result carries the
    // invalid field.
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->as_object().contains("invalid"), !c.found) << c.name;
    if (c.found) {
      EXPECT_TRUE(r->at("project").as_object().contains("cwd")) << c.name;
    }
  }
}

TEST_F(Notices, PopupFilterAndTheVisibleThread) {
  StartWithHook();
  engine_->SetActive({Thread(shared_, "t1", "approval", {Ask("i1")}), Thread(shared_, "t2", "completed")});
  agent_->TickForTesting();
  std::string ask = noticeId("t1", "turn-1", "i1", "approval");
  std::string done = noticeId("t2", "turn-1", "", "completed");
  auto local = [&](const std::string& op, bj::object p) { return agent_->Local(base::Context::Background(), op, p); };

  EXPECT_TRUE(agent_->PopupFilter()("test"));
  // Each check asks for a new filter, because a filter keeps the open interactions it read on its
  // first lookup.
  EXPECT_TRUE(agent_->PopupFilter()(ask));
  EXPECT_TRUE(agent_->PopupFilter()(done));
  EXPECT_FALSE(agent_->PopupFilter()("unknown"));

  // The window shows t2: its notice does not pop up while focused and leased.
  bool focused = true;
  agent_->WindowFocused = [&] { return focused; };
  ASSERT_EQ(*local("visibleThread", {{"cwd", shared_}, {"threadId", "t2"}}), bj::value(true));
  EXPECT_FALSE(agent_->PopupFilter()(done));
  focused = false;
  // The lease is still running here; losing the focus alone is enough to let the popup through.
  EXPECT_TRUE(agent_->PopupFilter()(done));
  focused = true;
  clock_.Advance(std::chrono::seconds(5));
  // Focused again, but the lease has run out by now, so the notice may pop up.
  EXPECT_TRUE(agent_->PopupFilter()(done));
  // A wall-clock jump neither ends nor stretches the lease.
  ASSERT_TRUE(local("visibleThread", {{"cwd", shared_}, {"threadId", "t2"}}).ok());
  // Moves only the wall clock; the lease is measured on the steady one.
  clock_.SetMillis(0);
  EXPECT_FALSE(agent_->PopupFilter()(done));

  // Bad reports are refused and leave no lease; an empty one clears it.
  for (bj::object bad : {bj::object{{"cwd", shared_}, {"threadId", "  "}},
                         bj::object{{"cwd", shared_}, {"threadId", std::string(257, 't')}},
                         bj::object{{"cwd", "rel"}, {"threadId", "t2"}}}) {
    auto r = local("visibleThread", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), errPermission));
    // The first bad report arrives while a lease is live. It passes only because reportVisible()
    // clears the old lease before checking the new values.
    EXPECT_TRUE(agent_->PopupFilter()(done));
  }
  ASSERT_TRUE(local("visibleThread", {{"cwd", shared_}, {"threadId", "t2"}}).ok());
  ASSERT_EQ(*local("visibleThread", {}), bj::value(true));
  EXPECT_TRUE(agent_->PopupFilter()(done));

  // Read, or answered: no popup.
  ASSERT_TRUE(local("readNotice", {{"id", done}}).ok());
  EXPECT_FALSE(agent_->PopupFilter()(done));
  engine_->SetActive({});
  // The notice is unread and still stored, but its interaction is gone from the engine's threads.
  EXPECT_FALSE(agent_->PopupFilter()(ask));
}

TEST_F(Notices, NotificationsOffMeansNoHookAndNoPopup) {
  State st = Remote();
  st.Notifications = false;
  AddProject(st, shared_, true);
  WriteProfile(st);
  Open();
  WithHook();
  agent_->Start();
  engine_->SetActive({Thread(shared_, "t1", "approval", {Ask("i1")})});
  agent_->TickForTesting();
  EXPECT_EQ(Shown(), 0u);
  // Turning notifications off silences the hook and the popups, yet the notice is stored and
  // listed.
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_FALSE(agent_->PopupFilter()(noticeId("t1", "turn-1", "i1", "approval")));
  // The test id is accepted before the setting is looked at.
  EXPECT_TRUE(agent_->PopupFilter()("test"));
}

}  // namespace
}  // namespace zarn::agent
