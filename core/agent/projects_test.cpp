// Projects and folder grants: sharing pins a folder, a changed folder ends
// the share, signing in shares by default, discovery from the thread list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/agent/errors.h"
#include "core/agent/testing/agent_fixture.h"
#include "core/base/json.h"
#include "core/transport/errors.h"

namespace zarn::agent {
namespace {

namespace bj = boost::json;
using testing::kLogin;

constexpr char kServer[] = "https://control.example";

class Projects : public testing::AgentFixture {
 protected:
  // Calls the agent as the desktop would, so the tests go through the dispatcher and not straight
  // to the locked methods.
  base::Result<bj::value> L(const std::string& op, bj::object params = {}) {
    return agent_->Local(base::Context::Background(), op, params);
  }
  // Records a failure but does not stop the test; the empty object then makes a later at() on the
  // reply throw.
  bj::object Share(const std::string& cwd, bool shared, bool git = false, bool preview = false) {
    auto r = L("share", {{"cwd", cwd}, {"shared", shared}, {"git", git}, {"preview", preview}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? r->as_object() : bj::object{};
  }
  // A signed-in account without remote access yet.
  static State SignedIn() {
    // The session token must equal the one the tests pass to syncHost and hostStart, since the
    // agent compares them.
    State st = DefaultState("pc");
    st.Server = kServer;
    st.Email = kLogin;
    st.Sessions[kServer] = "account-token";
    return st;
  }
  bool MarkerExists() { return std::filesystem::exists(data_ + "/" + kRemoteDisabledFile); }
};

TEST_F(Projects, SharingPinsTheFolderAndSwitchesRemoteAccessOn) {
  std::string app = Folder("app");
  WriteProfile(SignedIn());
  // The marker is put there before the start, so its absence further down shows that sharing
  // removed it.
  std::ofstream(data_ + "/" + kRemoteDisabledFile) << "off";
  Open().Start();
  // Nothing is shared yet, so starting must not bring up the link.
  EXPECT_EQ(link_.launches(), 0u);

  bj::object p = Share(app, true, /*git=*/true);
  EXPECT_EQ(p.at("projectId").as_string().size(), 40u);
  EXPECT_EQ(p.at("git"), true);
  EXPECT_EQ(p.at("preview"), false);
  EXPECT_EQ(p.at("name"), "app");
  // A copy of the state, which has to be read again after each operation that changes it.
  State st = agent_->StateForTesting();
  EXPECT_TRUE(st.Enabled);
  EXPECT_TRUE(st.RegisterPending);
  EXPECT_EQ(st.DeviceID.size(), 40u);
  EXPECT_EQ(st.Token, "account-token");
  // The pin is stored under the project's path and must equal the text computed afresh from the
  // folder on disk.
  EXPECT_EQ(st.Folders.at(app), *sys::FolderPinText(app));
  EXPECT_FALSE(MarkerExists());
  EXPECT_NE(link_.latest(), nullptr);

  // Unsharing and sharing again draws a new id; the last share ends remote access.
  Share(app, false);
  st = agent_->StateForTesting();
  EXPECT_FALSE(st.Enabled);
  EXPECT_TRUE(st.Folders.empty());
  EXPECT_TRUE(st.Projects[0].Restricted);
  EXPECT_TRUE(MarkerExists());
  // Access was not revoked by that, so sharing switches it on again.
  bj::object again = Share(app, true);
  EXPECT_NE(again.at("projectId"), p.at("projectId"));
  EXPECT_TRUE(agent_->StateForTesting().Enabled);
  // st was read after the unshare, so this compares with the device id left at that point, not
  // with the first one.
  EXPECT_NE(agent_->StateForTesting().DeviceID, st.DeviceID);
}

TEST_F(Projects, FolderRulesOfOpenAndShare) {
  std::string app = Folder("app");
  std::string gone = Folder("gone");
  // The link gives one folder a second path, used below to show that opening through it adds no
  // project.
  std::filesystem::create_symlink(app, tmp_.Sub("alias"));
  std::ofstream(tmp_.Sub("file")) << "x";
  Open().Start();
  struct Case {
    const char* op;
    std::string cwd;
    const base::Sentinel* err;
  };
  const Case refused[] = {
      {"openProject", "relative/dir", &errNotLocalFolder},
      {"openProject", "\\\\server\\share", &errNotLocalFolder},
      {"openProject", tmp_.Sub("missing"), &errFolderUnavailable},
      {"openProject", tmp_.Sub("file"), &errProjectUnavailable},
      {"share", tmp_.Sub("missing"), &errFolderUnavailable},
  };
  for (const auto& c : refused) {
    // The same parameters serve both operations: openProject does not read "shared", while share
    // needs it true, or the missing folder would be treated as an unshare.
    auto r = L(c.op, {{"cwd", c.cwd}, {"shared", true}});
    ASSERT_FALSE(r.ok()) << c.cwd;
    EXPECT_TRUE(base::Is(r.error(), *c.err)) << c.cwd << ": " << r.error().text();
  }
  // A link leads to the stored folder: the same project, stored by its real path.
  auto opened = L("openProject", {{"cwd", app}});
  ASSERT_TRUE(opened.ok());
  auto viaLink = L("openProject", {{"cwd", tmp_.Sub("alias")}});
  ASSERT_TRUE(viaLink.ok());
  EXPECT_EQ(viaLink->at("cwd"), bj::value(app));
  EXPECT_EQ(agent_->StateForTesting().Projects.size(), 1u);
  // Opening a folder here only lists it; the project id comes with a share.
  EXPECT_FALSE(opened->as_object().contains("projectId"));

  // A folder that no longer exists can still be unshared by its stored path.
  Share(gone, true);
  // Removed after the share, so root would now refuse the path as it did for "missing" above. The
  // unshare works because the stored path is found first.
  std::filesystem::remove(gone);
  bj::object off = Share(gone, false);
  EXPECT_EQ(off.at("restricted"), true);
  EXPECT_FALSE(off.contains("projectId"));
}

TEST_F(Projects, ARecreatedFolderLosesItsShare) {
  std::string app = Folder("app");
  std::string keep = Folder("keep");
  State st = SignedIn();
  AddProject(st, app, true);
  AddProject(st, keep, true);
  // Together with the token and device id this describes a host that was already running, so the
  // test starts online without sharing first.
  st.Enabled = true;
  st.Token = "account-token";
  st.DeviceID = testing::kDevice;
  WriteProfile(st);
  Online();
  // Taken before the folder changes, to show later that the link was started anew.
  uint64_t before = agent_->EpochForTesting();

  std::filesystem::remove(app);
  // Same path, new directory: a check by path alone would pass, so this exercises the pinned
  // identity.
  std::filesystem::create_directory(app);
  // Sharing it again fails: the recorded identity no longer matches, and the
  // check that follows switches it off.
  auto r = L("share", {{"cwd", app}, {"shared", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errFolderChanged));
  State now = agent_->StateForTesting();
  EXPECT_FALSE(now.Projects[0].Shared);
  EXPECT_TRUE(now.Projects[0].Restricted);
  EXPECT_TRUE(now.Projects[0].ProjectID.empty());
  EXPECT_EQ(now.Folders.count(app), 0u);
  // The check must end just the share that broke. The second project, whose folder was not
  // touched, keeps its grant.
  EXPECT_TRUE(now.Projects[1].Shared);
  // One share stayed valid: the link was relaunched, not stopped.
  EXPECT_TRUE(now.Enabled);
  EXPECT_GT(agent_->EpochForTesting(), before);
  auto settings = L("settings");
  EXPECT_EQ(settings->at("reason"), bj::value(errFolderChanged.text));

  // Once no share is valid, remote access stops.
  std::filesystem::remove(keep);
  std::filesystem::create_directory(keep);
  // The account details are right, so the call gets as far as the share check. That fails, and
  // hostStart reports the changed folder before it tests whether a share is left.
  auto h = L("hostStart", {{"server", kServer}, {"email", kLogin}, {"token", "account-token"}});
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(base::Is(h.error(), errFolderChanged));
  EXPECT_FALSE(agent_->StateForTesting().Enabled);
}

TEST_F(Projects, AccountSynchronisation) {
  std::string a = Folder("a"), b = Folder("b"), c = Folder("c");
  State st = SignedIn();
  // With no stored email the first successful sync has to fill it in, which is checked below.
  st.Email.clear();
  AddProject(st, a, false);
  AddProject(st, b, false);
  // One project is open to the default grant and one is not, so the first sync must tell them
  // apart.
  st.Projects[1].Restricted = true;
  WriteProfile(st);
  Open().Start();
  // The trailing slash is deliberate: the server must be reduced to its origin to match the stored
  // session.
  bj::object good{{"server", std::string(kServer) + "/"}, {"email", kLogin}, {"token", "account-token"}};

  struct Case {
    const char* name;
    bj::object params;
    std::string err;
  };
  const Case refused[] = {
      {"bad origin", {{"server", "ftp://x"}, {"email", kLogin}, {"token", "account-token"}}, ""},
      {"other token", {{"server", kServer}, {"email", kLogin}, {"token", "stale"}}, errSignInAgain.text},
      {"no email", {{"server", kServer}, {"email", ""}, {"token", "account-token"}}, errSignInAgain.text},
      {"other server", {{"server", "https://other.example"}, {"email", kLogin}, {"token", "account-token"}},
       errSignInAgain.text},
  };
  for (const auto& cs : refused) {
    auto r = L("syncHost", cs.params);
    ASSERT_FALSE(r.ok()) << cs.name;
    // An empty err means that only the refusal is checked; the text for a bad origin comes from
    // the transport layer.
    if (!cs.err.empty()) {
      EXPECT_EQ(r.error().text(), cs.err) << cs.name;
    }
  }
  // Passes the account checks but finds both projects unshared. It returns before the email is
  // stored, so the sync below is still the first sign-in.
  auto none = L("hostStart", good);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), errNoShare));

  // The first sign-in shares every unrestricted project, without git or preview.
  auto first = L("syncHost", good);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->at("enabled"), true);
  EXPECT_EQ(first->at("autoAccess"), true);
  State now = agent_->StateForTesting();
  EXPECT_TRUE(now.Projects[0].Shared);
  EXPECT_FALSE(now.Projects[0].Git);
  EXPECT_FALSE(now.Projects[1].Shared);
  EXPECT_EQ(now.Email, kLogin);
  std::string device = now.DeviceID;
  EXPECT_EQ(device.size(), 40u);

  // Another account is refused while this one is set.
  bj::object other = good;
  // Server and token still match, so the call passes the session check and is stopped by the email
  // comparison.
  other["email"] = "someone@else";
  auto r = L("syncHost", other);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errOtherAccount));

  // With automatic access on, a later sync changes nothing.
  agent_->EditForTesting([&](State& s) { AddProject(s, c, false); });
  ASSERT_TRUE(L("syncHost", good).ok());
  now = agent_->StateForTesting();
  EXPECT_FALSE(now.Projects[2].Shared);
  EXPECT_EQ(now.DeviceID, device);

  // After a stop, sync is refused until the account signs in again.
  ASSERT_TRUE(L("hostStop").ok());
  // The session and email are still good; the refusal comes from the revoked mark, which is tested
  // before the early return for automatic access.
  r = L("syncHost", good);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), transport::ErrAccessExpired));
}

// The counterpart of the first sign-in above: there an unshared project was shared, here it is
// marked restricted because remote access existed before.
TEST_F(Projects, LaterSignInMarksUnsharedProjectsRestricted) {
  std::string a = Folder("a"), b = Folder("b");
  State st = SignedIn();
  AddProject(st, a, true);
  AddProject(st, b, false);
  // Either this id or the share of the first project is enough to count as earlier remote access.
  st.DeviceID = testing::kDevice;
  WriteProfile(st);
  Open().Start();
  auto r = L("syncHost", {{"server", kServer}, {"email", kLogin}, {"token", "account-token"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  State now = agent_->StateForTesting();
  EXPECT_TRUE(now.Projects[0].Shared);
  EXPECT_FALSE(now.Projects[1].Shared);
  EXPECT_TRUE(now.Projects[1].Restricted);
}

TEST_F(Projects, DiscoveryFromTheDesktopsThreadList) {
  std::string known = Folder("known"), fresh = Folder("fresh");
  State st = SignedIn();
  // Without automatic access discovery returns at once and adds nothing.
  st.AutoAccess = true;
  AddProject(st, known, false);
  WriteProfile(st);
  Open().Start();
  // Traced through discovery: the first row cleans to the known folder, the next two are refused
  // as relative and as a network path, the fourth cleans to fresh and is added, the fifth repeats
  // it, and the last has no folder. One project stored plus one new makes two.
  engine_->SetReply("threads", bj::array{
                                   bj::object{{"cwd", known + "/"}},
                                   bj::object{{"cwd", "relative/dir"}},
                                   bj::object{{"cwd", "\\\\server\\share"}},
                                   bj::object{{"cwd", fresh + "/./"}},
                                   bj::object{{"cwd", fresh}},
                                   bj::object{{"id", "no folder"}},
                               });
  ASSERT_TRUE(L("threads").ok());
  State now = agent_->StateForTesting();
  ASSERT_EQ(now.Projects.size(), 2u);
  EXPECT_EQ(now.Projects[1].Cwd, fresh);
  EXPECT_TRUE(now.Projects[1].Shared);  // automatic access shares it
  EXPECT_FALSE(now.Projects[1].Git);

  // An account switch during the thread call: nothing is added.
  std::string later = Folder("later");
  engine_->SetReply("threads", bj::array{bj::object{{"cwd", later}}});
  // Holds the thread call inside the engine, so the account can change between its start and the
  // handling of its reply.
  engine_->Hold("threads");
  std::thread call([&] { (void)L("threads"); });
  // Without this wait the token could be replaced before the call had begun, and the test would
  // not cover a change in the middle of it.
  engine_->entered().Wait();
  agent_->EditForTesting([](State& s) { s.Sessions[kServer] = "new-token"; });
  engine_->Release();
  // Joined before the state is read, so the call has finished and a wrongly added project would
  // show.
  call.join();
  EXPECT_EQ(agent_->StateForTesting().Projects.size(), 2u);
}

}  // namespace
}  // namespace zarn::agent
