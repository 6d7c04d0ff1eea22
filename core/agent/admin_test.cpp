// Settings and administration, the link's generations, and the three
// guarantees around them: connection counts pair up, preview stops never
// hold the state lock on the network, the stop marker persists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/agent/errors.h"
#include "core/agent/testing/agent_fixture.h"
#include "core/base/json.h"
#include "core/sys/autostart.h"
#include "core/transport/errors.h"

namespace zarn::agent {
namespace {

namespace bj = boost::json;
using testing::kDevice;

// Gives each test two project folders, one to be shared and one not, so that the shared and the
// local-only paths can be told apart.
class Admin : public testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    shared_ = Folder("shared");
    other_ = Folder("other");
  }
  // The profile is written before the agent comes up, because the agent reads it while opening.
  // Options pass through to let a test replace single parts.
  void StartRemote(Options opts = {}) {
    State st = Remote();
    AddProject(st, shared_, true);
    AddProject(st, other_, false);
    WriteProfile(st);
    Online(std::move(opts));
  }
  // Enters through Local, as the desktop window does, so dispatching is covered along with the
  // operation.
  base::Result<bj::value> L(const std::string& op, bj::object params = {}) {
    return agent_->Local(base::Context::Background(), op, params);
  }
  // Dereferences the result unchecked, so it suits only tests in which "settings" must succeed.
  bj::object Settings() { return L("settings")->as_object(); }
  // A missing file reads as an empty string, which differs from the "off" that a stop writes.
  std::string Marker() {
    std::ifstream in(data_ + "/" + kRemoteDisabledFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string shared_, other_;
};

TEST_F(Admin, SettingsHideSecretsAndSaveSettingsValidates) {
  StartRemote();
  bj::object s = Settings();
  // Pins the number of top-level keys, so a field added to settingsLocked has to be considered
  // here as well.
  EXPECT_EQ(s.size(), 23u);
  std::string text = base::json::Write(s);
  EXPECT_EQ(text.find("device-token"), std::string::npos);
  EXPECT_EQ(text.find("account-token"), std::string::npos);
  EXPECT_EQ(s.at("online"), true);
  EXPECT_EQ(s.at("deviceId"), kDevice);

  uint64_t epoch = agent_->EpochForTesting();
  // 150 bytes is one above the limit of 149, and three blanks trim to nothing. Both leave "pc" in
  // place while battery and keepRemoteAwake are taken over; "yes" is no boolean, so stayOnline
  // stays false.
  for (const std::string& name : {std::string(150, 'n'), std::string("   ")}) {
    auto r = L("saveSettings", {{"name", name}, {"battery", true}, {"keepRemoteAwake", false}, {"stayOnline", "yes"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->at("name"), "pc");
    EXPECT_EQ(r->at("battery"), true);
    EXPECT_EQ(r->at("keepRemoteAwake"), false);
    EXPECT_EQ(r->at("stayOnline"), false);
  }
  // Neither call changed the name, so the link was not relaunched and remote callers keep their
  // epoch.
  EXPECT_EQ(agent_->EpochForTesting(), epoch);
  // A new name relaunches the link under a new epoch, for the devices to see
  // it; the relaunch runs on the link's own task.
  const size_t launched = link_.launches();
  auto renamed = L("saveSettings", {{"name", "  studio  "}});
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->at("name"), "studio");
  // The epoch has moved by the time the call returns, whereas the launch itself must be waited
  // for.
  EXPECT_GT(agent_->EpochForTesting(), epoch);
  ASSERT_TRUE(link_.waitLaunches(launched + 1));
  EXPECT_EQ(link_.latest()->Name, "studio");
}

TEST_F(Admin, AFailedSaveLeavesNoAutoStartBehind) {
  std::atomic<bool> fail{false};
  Options opts;
  // Fails only while the flag is set, so the agent can open normally and lose its ability to save
  // later. persistLocked replaces this error with errProtectFailed.
  opts.protect = [&](std::string_view d) -> base::Result<std::string> {
    if (fail.load()) return base::Error("sealed store unavailable");
    return sys::Protect(d);
  };
  StartRemote(std::move(opts));
  fail = true;
  auto r = L("saveSettings", {{"autoStart", true}, {"notifications", false}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errProtectFailed));
  // Autostart is switched on before the save is tried, so the absent entry shows that the failed
  // save took it back.
  EXPECT_FALSE(std::filesystem::exists(sys::AutoStartPath()));
  EXPECT_EQ(Settings().at("autoStart"), false);
  // The rollback covers the whole state, not just the setting with an effect outside the profile.
  EXPECT_EQ(Settings().at("notifications"), true);
  fail = false;
  // The same request now goes through, and switching it off again removes the entry, which also
  // leaves the machine as it was found.
  ASSERT_TRUE(L("saveSettings", {{"autoStart", true}}).ok());
  EXPECT_TRUE(std::filesystem::exists(sys::AutoStartPath()));
  ASSERT_TRUE(L("saveSettings", {{"autoStart", false}}).ok());
  EXPECT_FALSE(std::filesystem::exists(sys::AutoStartPath()));
}

TEST_F(Admin, HostStopWritesTheMarkerAndSurvivesARestart) {
  StartRemote();
  bj::object s = L("hostStop")->as_object();
  EXPECT_EQ(s.at("enabled"), false);
  EXPECT_EQ(s.at("accessRevoked"), true);
  EXPECT_EQ(s.at("reason"), "登录或设备登记已失效，请退出后重新登录");
  EXPECT_EQ(Marker(), "off");
  // Masking with all permission bits compares for exactly 0600, so any group or other access fails
  // the test.
  EXPECT_EQ(std::filesystem::status(data_ + "/" + kRemoteDisabledFile).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  State st = agent_->StateForTesting();
  EXPECT_TRUE(st.Token.empty());
  // The device id moves into the removal queue when access stops, so the server can still be told
  // about it after the token is gone.
  ASSERT_EQ(st.Removals.size(), 1u);
  EXPECT_EQ(st.Removals[0].Device, kDevice);

  // The fixture's link outlives the agent, so an equal count after reopening shows that the stored
  // profile started no link.
  size_t launches = link_.launches();
  agent_->Close();
  agent_.reset();
  Open().Start();
  EXPECT_EQ(link_.launches(), launches);
  EXPECT_FALSE(agent_->StateForTesting().Enabled);
}

TEST_F(Admin, SessionsSignInAndOut) {
  StartRemote();
  const std::string server = "https://control.example";
  // The trailing slash is dropped by the origin, so the lookup still hits the stored key.
  EXPECT_EQ(*L("loadSession", {{"server", server + "/"}}), bj::value("account-token"));
  EXPECT_EQ(*L("loadSession", {{"server", "https://other.example"}}), bj::value(""));
  // An http address is refused before the sessions are looked at.
  EXPECT_FALSE(L("loadSession", {{"server", "http://example.com"}}).ok());

  // While remote access runs, another token is refused and nothing changes.
  auto r = L("saveSession", {{"server", server}, {"token", "other-token"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errOtherAccount));
  EXPECT_EQ(agent_->StateForTesting().Sessions.at(server), "account-token");

  // Signing out ends remote access and forgets the grants, not the projects.
  ASSERT_TRUE(L("saveSession", {{"server", server}}).ok());
  // One sign-out runs both stopLocked and clearGrantsLocked, because the server given is the one
  // in use; the fields below cover the effects of both.
  State st = agent_->StateForTesting();
  EXPECT_FALSE(st.Enabled);
  EXPECT_TRUE(st.DeviceID.empty());
  EXPECT_TRUE(st.Server.empty());
  EXPECT_TRUE(st.Folders.empty());
  EXPECT_TRUE(st.Sessions.empty());
  ASSERT_EQ(st.Projects.size(), 2u);
  EXPECT_FALSE(st.Projects[0].Shared);
  EXPECT_TRUE(st.Projects[0].ProjectID.empty());

  // A new sign-in keeps one session only.
  ASSERT_TRUE(L("saveSession", {{"server", server}, {"token", "t2"}}).ok());
  ASSERT_TRUE(L("saveSession", {{"server", "https://other.example"}, {"token", "t3"}}).ok());
  // With remote access off, the other-account refusal no longer applies, so the second sign-in may
  // change the server. It replaces the "t2" session instead of joining it.
  st = agent_->StateForTesting();
  EXPECT_EQ(st.Sessions.size(), 1u);
  EXPECT_EQ(st.Server, "https://other.example");
}

TEST_F(Admin, LifecycleCountsWorkThatCannotBeFollowedRemotely) {
  StartRemote();
  auto ask = bj::object{{"id", "i1"}, {"type", "approval"}};
  // t1 waits in the unshared folder with one open question, t2 runs in the shared one, and t3 has
  // finished. That makes two tasks, one waiting and one local-only.
  engine_->SetActive({
      bj::object{{"cwd", other_}, {"id", "t1"}, {"status", "approval"}, {"pending", bj::array{ask}}},
      bj::object{{"cwd", shared_}, {"id", "t2"}, {"status", "running"}},
      bj::object{{"cwd", shared_}, {"id", "t3"}, {"status", "completed"}},
  });
  bj::object l = L("lifecycle")->as_object();
  EXPECT_EQ(l.size(), 11u);
  EXPECT_EQ(l.at("tasks"), 2);
  EXPECT_EQ(l.at("waiting"), 1);
  EXPECT_EQ(l.at("localOnly"), 1);
  EXPECT_EQ(l.at("open"), (bj::array{"shared"}));
  // Going offline turns t2 local-only as well, raising the count from 1 to 2, although its folder
  // remains shared.
  link_.latest()->Online(false);
  EXPECT_EQ(L("lifecycle")->at("localOnly"), 2);
}

TEST_F(Admin, ACancelledLinkGivesBackItsConnections) {
  StartRemote();
  transport::Host* old = link_.latest();
  // Copied out of the host, so it can be called after the relaunch without touching the old host.
  auto oldConnections = old->Connections;
  oldConnections(1);
  oldConnections(1);
  oldConnections(-1);
  // Two peers came and one left: 1 + 1 - 1 = 1.
  EXPECT_EQ(Settings().at("connections"), 1);
  EXPECT_FALSE(agent_->TryBeginUpdate(nullptr));
  // A relaunch cancels the link with its peer still counted; it runs on
  // the link's own task.
  const size_t launched = link_.launches();
  ASSERT_TRUE(L("saveSettings", {{"name", "renamed"}}).ok());
  ASSERT_TRUE(link_.waitLaunches(launched + 1));
  // Comparing addresses is enough here; the old host is not dereferenced after the relaunch.
  ASSERT_NE(link_.latest(), old);
  // The old run has ended once its slot is back (the agent joins it on Close;
  // here the count is what tells).
  for (int i = 0; i < 500 && Settings().at("connections") != 0; ++i) {
    // Sleeps 10 ms per round, so the wait ends after about 5 seconds at the latest and a lost
    // count fails the check below.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
    ctx.Done().Wait();
  }
  EXPECT_EQ(Settings().at("connections"), 0);
  // The late -1 of that peer is not counted twice.
  oldConnections(-1);
  // The cancelled link has already returned this peer; taking it off again would give -1.
  EXPECT_EQ(Settings().at("connections"), 0);
  // The new link counts from zero, unaffected by the late call of the old one.
  link_.latest()->Connections(1);
  EXPECT_EQ(Settings().at("connections"), 1);
}

TEST_F(Admin, StoppingPreviewsNeverHoldsTheLock) {
  // Every stop waits, as one over the network may.
  previews_->holdStops_ = true;
  StartRemote();
  // Both calls end links while every preview stop is blocked. Had a stop run on the calling
  // thread, the test would hang here instead of failing a check.
  ASSERT_TRUE(L("saveSettings", {{"name", "renamed"}}).ok());
  ASSERT_TRUE(L("hostStop").ok());
  EXPECT_TRUE(L("settings").ok());
  // The stop is still held at this point, so the calls above returned without waiting for it.
  EXPECT_FALSE(previews_->saw("stopAll:"));
  // The flag goes down before the signal, so a woken stop finds it cleared. Close must come after
  // both, since it joins the stopping worker.
  previews_->holdStops_ = false;
  previews_->stopsReleased_.Notify();
  agent_->Close();
  EXPECT_TRUE(previews_->saw("stopAll:"));
}

TEST_F(Admin, TheFirstReadyClearsAPendingRegistration) {
  State st = Remote();
  st.RegisterPending = true;
  AddProject(st, shared_, true);
  WriteProfile(st);
  Open().Start();
  // The pending flag of the stored profile reaches the host, which asks for registration on its
  // first connection.
  EXPECT_TRUE(link_.latest()->Register);
  link_.latest()->Online(true);
  State saved = DefaultState("");
  // Read back from the database row rather than from the agent, to show that the cleared flag was
  // saved and not just changed in memory.
  ASSERT_TRUE(ReadState(*sys::Unprotect(ReadRow()), saved).ok());
  EXPECT_FALSE(saved.RegisterPending);
  EXPECT_TRUE(saved.Enabled);
  EXPECT_EQ(Settings().at("reason"), "");
  EXPECT_EQ(Settings().at("online"), true);
}

TEST_F(Admin, ARunErrorOfTheCurrentLinkEndsRemoteAccess) {
  Options opts;
  // Ends at once with an access error, without any network, as a link does whose login has
  // expired.
  opts.runLink = [](const base::Context&, transport::Host&) -> base::Status {
    return base::Error(transport::ErrAccessExpired);
  };
  State st = Remote();
  AddProject(st, shared_, true);
  WriteProfile(st);
  Open(std::move(opts)).Start();
  // The run task ends at once; its end is seen under the lock.
  for (int i = 0; i < 500 && Settings().at("accessRevoked") != true; ++i) {
    // Polls in steps of 10 ms, because the run task reports its end on its own thread.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
    ctx.Done().Wait();
  }
  bj::object s = Settings();
  EXPECT_EQ(s.at("accessRevoked"), true);
  EXPECT_EQ(s.at("enabled"), false);
  // Automatic access goes off too, unlike after a plain loss of connection, so the refused login
  // is not simply tried again.
  EXPECT_EQ(s.at("autoAccess"), false);
  EXPECT_EQ(s.at("reason"), bj::value(transport::ErrAccessExpired.text));
  EXPECT_EQ(Marker(), "off");
}

TEST_F(Admin, ARevocationStopsOnlyThatLoginsPreviews) {
  StartRemote();
  link_.latest()->Revoke("bob@example.com");
  agent_->Close();  // the stops run on their own worker, which Close drains
  EXPECT_TRUE(previews_->saw("stopAll:bob@example.com"));
  // Close itself stops previews with an empty login, so both checks name a login to tell the
  // revocation apart from the shutdown.
  EXPECT_FALSE(previews_->saw("stopAll:" + std::string(testing::kLogin)));
}

}  // namespace
}  // namespace zarn::agent
