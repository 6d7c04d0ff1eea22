/*
 * Tests the stored profile through a real Agent: defaults, saving and reloading, sealing, the
 * order of saves, and how remote access ends. Most tests write a row or state first, open the
 * agent on it, then check the state in memory or the row on disk. Hooks in Options replace the
 * protect and link steps so a test can hold a save or fail a link at a chosen moment. The last
 * test checks the folder function root and needs no agent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/agent/errors.h"
#include "core/agent/helpers.h"
#include "core/agent/testing/agent_fixture.h"
#include "core/base/json.h"
#include "core/sys/protect.h"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

class Profile : public testing::AgentFixture {};

// Opening alone must create the directory but no row; only the explicit save writes one.
TEST_F(Profile, AFreshDirectoryHasTheDefaultsAndNoRowUntilTheFirstSave) {
  Agent& a = Open();
  State st = a.StateForTesting();
  // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
  // it off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(st.Name, host);
  EXPECT_TRUE(st.Notifications);
  EXPECT_TRUE(st.KeepAwake);
  EXPECT_FALSE(st.Enabled);
  EXPECT_TRUE(st.Projects.empty());
  struct stat info{};
  ASSERT_EQ(::stat(data_.c_str(), &info), 0);
  // Access for the owner only, since the profile holds tokens.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadRow(), "");
  ASSERT_TRUE(a.SaveForTesting(false).ok());
  std::string row = ReadRow();
  EXPECT_FALSE(row.empty());
  EXPECT_EQ(row.find("KeepAwake"), std::string::npos);  // sealed, not plain text
}

// Runs in two halves: a round trip through save, close and reopen, then a handwritten row with
// keys in mixed case, an unknown key and a value of the wrong type.
TEST_F(Profile, SurvivesARestartAndReadsKeysWithoutRegardToCase) {
  Open();
  agent_->EditForTesting([](State& st) {
    st.Name = "desk";
    st.Enabled = true;
    st.Token = "t";
    st.Codex = CodexChoice{"/opt/codex", std::string(64, 'a')};
    st.Sessions["https://a"] = "s";
    st.Notices.push_back(bj::object{{"id", "n1"}});
  });
  ASSERT_TRUE(agent_->SaveForTesting(false).ok());
  agent_->Close();
  Open();
  State st = agent_->StateForTesting();
  EXPECT_EQ(st.Name, "desk");
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.Codex.SHA256, std::string(64, 'a'));
  EXPECT_EQ(st.Sessions.at("https://a"), "s");
  EXPECT_EQ(st.Notices.size(), 1u);
  agent_->Close();
  // The first agent is closed and destroyed before the row is replaced, so the next Open has to
  // load the new one from disk.
  agent_.reset();

  WriteRow(*sys::Protect(R"({"name":"lower","NOTIFICATIONS":false,"codex":{"path":"/c"},"Unknown":1,
                             "projects":[{"cwd":"/p","name":"p","shared":true,"projectId":"x"}],"Battery":"yes"})"));
  Open();
  st = agent_->StateForTesting();
  EXPECT_EQ(st.Name, "lower");
  EXPECT_FALSE(st.Notifications);
  EXPECT_TRUE(st.KeepAwake);  // missing: the default
  EXPECT_FALSE(st.Battery);   // mistyped: the default
  EXPECT_EQ(st.Codex.Path, "/c");
  ASSERT_EQ(st.Projects.size(), 1u);
  EXPECT_EQ(st.Projects[0].ProjectID, "x");
}

// Loading adds the project's id to a stored notice only if its cwd is that of the shared folder
// and it is not flagged localFolder. Notices a, b and c cover the match, the flag and a foreign
// folder.
TEST_F(Profile, StoredNoticesOfASharedFolderTakeItsId) {
  std::string shared = Folder("shared");
  State st = Remote();
  AddProject(st, shared, true);
  st.Notices = bj::array{bj::object{{"id", "a"}, {"cwd", shared}},
                         bj::object{{"id", "b"}, {"cwd", shared}, {"localFolder", true}},
                         bj::object{{"id", "c"}, {"cwd", "/elsewhere"}}};
  WriteProfile(st);
  State now = Open().StateForTesting();
  EXPECT_EQ(now.Notices[0].as_object().at("projectId"), bj::value(st.Projects[0].ProjectID));
  EXPECT_FALSE(now.Notices[1].as_object().contains("projectId"));
  EXPECT_FALSE(now.Notices[2].as_object().contains("projectId"));
}

TEST_F(Profile, ARowSealedForAnotherUserIsRefusedAndKeptAsItIs) {
  ::setenv("XDG_CONFIG_HOME", tmp_.Sub("other-user").c_str(), 1);
  // Sealed while XDG_CONFIG_HOME points to another directory. Once the variable is switched back,
  // the same bytes can no longer be opened.
  WriteProfile(DefaultState("elsewhere"));
  std::string row = ReadRow();
  ::setenv("XDG_CONFIG_HOME", tmp_.Sub("config").c_str(), 1);
  // The second blob is valid profile JSON that was never sealed; it must be refused as well, not
  // read as plain text.
  for (const std::string& blob : {row, std::string("{\"Name\":\"plain\"}")}) {
    WriteRow(blob);
    auto a = Make();
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(base::Is(a.error(), errUndecryptable));
    // A failed open must leave the row byte for byte as it was, or a profile that its owner could
    // still read would be lost.
    EXPECT_EQ(ReadRow(), blob);
  }
  // Sealed by us but not a JSON object: the same refusal.
  WriteRow(*sys::Protect("[1]"));
  auto a = Make();
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(base::Is(a.error(), errUndecryptable));
}

// If the saves overlapped, the second would enter protect during the first one's wait and log
// "begin second" before "end first". When they are ordered properly, the first simply waits out
// its 300 ms.
TEST_F(Profile, SavesFinishInTheOrderTheyBegan) {
  std::mutex mu;
  std::vector<std::string> log;
  base::Event secondBegan;
  Options opts;
  opts.protect = [&](std::string_view text) -> base::Result<std::string> {
    // Tells the saves apart by the quoted name in the text being sealed, which also shows which
    // state each save captured.
    std::string who = text.find("\"first\"") != std::string_view::npos ? "first" : "second";
    {
      std::lock_guard<std::mutex> lock(mu);
      log.push_back("begin " + who);
    }
    if (who == "second") secondBegan.Set();
    // The first save is slow; a second one must not overtake it.
    if (who == "first") secondBegan.WaitUntil(base::SteadyClock::now() + 300ms);
    {
      std::lock_guard<std::mutex> lock(mu);
      log.push_back("end " + who);
    }
    return sys::Protect(text);
  };
  Agent& a = Open(opts);
  a.EditForTesting([](State& st) { st.Name = "first"; });
  std::thread first([&] { EXPECT_TRUE(a.SaveForTesting(true).ok()); });
  // Polls until the first save is inside protect. The guard lasts for one pass only, so the hook
  // can take mu in between.
  while (true) {
    std::lock_guard<std::mutex> lock(mu);
    if (!log.empty()) break;
  }
  // The first save let go of the lock while it writes.
  a.EditForTesting([](State& st) { st.Name = "second"; });
  std::thread second([&] { EXPECT_TRUE(a.SaveForTesting(true).ok()); });
  first.join();
  second.join();
  EXPECT_EQ(log, (std::vector<std::string>{"begin first", "end first", "begin second", "end second"}));
  // Starts from an empty name, so "second" can only have come from the row.
  State stored = DefaultState("");
  ASSERT_TRUE(ReadState(*sys::Unprotect(ReadRow()), stored).ok());
  EXPECT_EQ(stored.Name, "second");
}

// The protect hook holds a save halfway while another thread calls Close. The save must still
// reach the database, which requires Close to keep it open until the save is done.
TEST_F(Profile, CloseWaitsForTheLastSaveBeforeClosingTheDatabase) {
  base::Event entered, release;
  Options opts;
  opts.protect = [&](std::string_view text) -> base::Result<std::string> {
    entered.Set();
    release.Wait();
    return sys::Protect(text);
  };
  Agent& a = Open(opts);
  a.EditForTesting([](State& st) { st.Name = "kept"; });
  std::thread saver([&] { EXPECT_TRUE(a.SaveForTesting(true).ok()); });
  // Makes sure the save is under way before Close starts; otherwise Close could run first and
  // there would be nothing to wait for.
  entered.Wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    a.Close();
    closed = true;
  });
  // Close has stopped everything else by now and waits for the save.
  while (!engine_->closed()) std::this_thread::yield();
  // The engine is already closed here but the save is still held, so Close must not have returned
  // yet.
  EXPECT_FALSE(closed.load());
  release.Set();
  saver.join();
  closer.join();
  State stored = DefaultState("");
  ASSERT_TRUE(ReadState(*sys::Unprotect(ReadRow()), stored).ok());
  EXPECT_EQ(stored.Name, "kept");
}

// The marker file outranks the stored profile: although the row describes working remote access,
// opening with the marker present switches it off, clears the token and queues the old device for
// removal.
TEST_F(Profile, AStopMarkerKeepsRemoteAccessOffAndQueuesTheOldDevice) {
  std::string shared = Folder("shared");
  State st = Remote();
  AddProject(st, shared, true);
  WriteProfile(st);
  zarn::testing::WriteFile(data_ + "/" + kRemoteDisabledFile, "off");
  Agent& a = Open();
  a.Start();
  State now = a.StateForTesting();
  EXPECT_FALSE(now.Enabled);
  EXPECT_TRUE(now.AccessRevoked);
  EXPECT_FALSE(now.AutoAccess);
  EXPECT_TRUE(now.Token.empty());
  ASSERT_EQ(now.Removals.size(), 1u);
  EXPECT_EQ(now.Removals[0].Device, testing::kDevice);
  EXPECT_EQ(now.Removals[0].Session, digest("device-token"));
  // Checked after Start, so it shows that no link was launched in spite of the stored token.
  EXPECT_EQ(link_.launches(), 0u);
  EXPECT_FALSE(a.RemoteEnabled());
}

TEST_F(Profile, StartLaunchesOnlyWithAToken) {
  std::string shared = Folder("shared");
  State st = Remote();
  // Everything else stays ready for remote access, so the missing token is the only reason left
  // for not launching.
  st.Token.clear();
  AddProject(st, shared, true);
  WriteProfile(st);
  Open().Start();
  EXPECT_EQ(link_.launches(), 0u);
}

// The link comes online once and then reports expired access. That must turn remote access off in
// memory, in the marker file and in the saved row.
TEST_F(Profile, ALinkThatFailsForItsEpochEndsRemoteAccess) {
  std::string shared = Folder("shared");
  State st = Remote();
  st.RegisterPending = true;
  AddProject(st, shared, true);
  WriteProfile(st);
  base::Event failed;
  Options opts;
  int runs = 0;
  opts.runLink = [&](const base::Context& ctx, transport::Host& host) -> base::Status {
    if (++runs == 1) {
      host.Online(true);  // the first ready clears the pending registration
      failed.Set();
      return transport::ErrAccessExpired;
    }
    // Any later run waits for cancellation instead of failing again, so the state checked below
    // comes from the first failure alone.
    ctx.Done().Wait();
    return *ctx.Err();
  };
  Agent& a = Open(opts);
  a.Start();
  failed.Wait();
  // linkEnded runs right after; wait for it through the epoch it raises.
  while (a.EpochForTesting() < 2) std::this_thread::yield();
  State now = a.StateForTesting();
  EXPECT_FALSE(now.Enabled);
  EXPECT_FALSE(now.RegisterPending);
  EXPECT_TRUE(now.AccessRevoked);
  // This is the same marker the stop marker test plants by hand, so access stays off after a
  // restart too.
  EXPECT_TRUE(std::filesystem::exists(data_ + "/" + kRemoteDisabledFile));
  EXPECT_EQ(zarn::testing::ReadFile(data_ + "/" + kRemoteDisabledFile), "off");
  // Close waits for a save in progress, so the row read below is the final one.
  a.Close();
  agent_.reset();
  State stored = DefaultState("");
  ASSERT_TRUE(ReadState(*sys::Unprotect(ReadRow()), stored).ok());
  EXPECT_TRUE(stored.AccessRevoked);
}

// Table test: a case with err set expects that error, and one with a null err expects success with
// the path in want.
TEST(Root, RefusesWhatIsNoLocalFolder) {
  zarn::testing::TempDir tmp;
  // Made canonical first because the temporary directory may itself lie behind a symlink, while
  // want is compared as exact text.
  std::string dir = std::filesystem::canonical(tmp.path()).string();
  zarn::testing::WriteFile(dir + "/file", "x");
  // The link points to its own parent directory, so root must return dir, the resolved target, and
  // not the path of the link.
  std::filesystem::create_symlink(dir, dir + "/link");
  struct Case {
    std::string path;
    const base::Sentinel* err;
    std::string want;
  };
  const Case cases[] = {
      {"relative/path", &errNotLocalFolder, ""},
      {"\\\\server\\share", &errNotLocalFolder, ""},
      {dir + "/missing", &errFolderUnavailable, ""},
      {dir + "/file", &errProjectUnavailable, ""},
      {dir + "/link", nullptr, dir},
      {dir + "/./", nullptr, dir},
  };
  for (const Case& c : cases) {
    auto r = root(c.path);
    if (c.err != nullptr) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_TRUE(base::Is(r.error(), *c.err)) << c.path << ": " << r.error().text();
    } else {
      ASSERT_TRUE(r.ok()) << c.path;
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace zarn::agent
