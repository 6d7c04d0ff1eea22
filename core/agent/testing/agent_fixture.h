// Test fixture: an agent over a fresh data directory with the fakes of
// fakes.h, its own XDG_CONFIG_HOME (the user key), and project folders
// that can be shared in the stored profile before the agent opens.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/agent/agent.h"
#include "core/agent/profile.h"
#include "core/agent/testing/fakes.h"
#include "core/base/clock.h"
#include "core/base/sqlite.h"
#include "core/sys/folder_pin.h"
#include "core/sys/path.h"
#include "core/sys/protect.h"
#include "tests/support/test_support.h"

namespace zarn::agent::testing {

inline constexpr char kDevice[] = "0123456789abcdef0123456789abcdef01234567";
inline constexpr char kLogin[] = "user@example.com";

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", tmp_.Sub("config").c_str(), 1);
    data_ = tmp_.Sub("data");
  }
  void TearDown() override {
    if (agent_) agent_->Close();
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // A new folder, by its real path.
  std::string Folder(const std::string& name) {
    std::filesystem::create_directories(tmp_.Sub(name));
    return std::filesystem::canonical(tmp_.Sub(name)).string();
  }
  // A project of st; shared ones get an id and their folder's identity.
  static void AddProject(State& st, const std::string& cwd, bool shared, bool git = true, bool preview = true,
                         const std::string& id = "") {
    Project p;
    p.Cwd = cwd;
    p.Name = sys::path::Base(cwd);
    p.Shared = shared;
    p.Git = shared && git;
    p.Preview = shared && preview;
    p.ProjectID = id.empty() && shared ? std::string(40, static_cast<char>('a' + st.Projects.size())) : id;
    if (shared) st.Folders[cwd] = *sys::FolderPinText(cwd);
    st.Projects.push_back(p);
  }
  // A profile with remote access switched on.
  static State Remote() {
    State st = DefaultState("pc");
    st.Server = "https://control.example";
    st.Token = "device-token";
    st.DeviceID = kDevice;
    st.Email = kLogin;
    st.Enabled = true;
    st.Sessions[st.Server] = "account-token";
    return st;
  }

  // Stores st as the profile row, sealed with the current user key.
  void WriteProfile(const State& st) { WriteRow(*sys::Protect(WriteState(st))); }
  void WriteRow(const std::string& blob) {
    std::filesystem::create_directories(data_);
    auto db = base::sqlite::Db::Open(sys::path::Join(data_, kDatabaseFile));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec("CREATE TABLE IF NOT EXISTS config (id INTEGER PRIMARY KEY,data BLOB NOT NULL)").ok());
    auto ins = (*db)->Prepare("INSERT OR REPLACE INTO config(id,data) VALUES(1,?)");
    ASSERT_TRUE(ins.ok());
    ins->BindBlob(1, blob);
    ASSERT_TRUE(ins->Step().ok());
  }
  // The stored row, or "" when there is none.
  std::string ReadRow() {
    auto db = base::sqlite::Db::Open(sys::path::Join(data_, kDatabaseFile));
    if (!db.ok()) return "";
    auto q = (*db)->Prepare("SELECT data FROM config WHERE id=1");
    if (!q.ok()) return "";
    auto row = q->Step();
    return row.ok() && *row ? q->Bytes(0) : "";
  }

  base::Result<std::unique_ptr<Agent>> Make(Options opts = {}) {
    if (!opts.engine) {
      opts.engine = [this](const std::string&, const std::string&, const std::string&)
          -> base::Result<std::unique_ptr<SessionEngine>> {
        auto e = std::make_unique<FakeEngine>();
        engine_ = e.get();
        return std::unique_ptr<SessionEngine>(std::move(e));
      };
    }
    if (!opts.runLink) opts.runLink = link_.runner();
    if (!opts.previews) opts.previews = previews_;
    if (!opts.keepAwake) opts.keepAwake = power_.wake();
    if (!opts.onMains) opts.onMains = power_.mains();
    if (opts.clock == nullptr) opts.clock = &clock_;
    // Ticks come only when a test asks for them.
    opts.tick = std::chrono::hours(1);
    return Agent::New(data_, std::move(opts));
  }
  Agent& Open(Options opts = {}) {
    auto a = Make(std::move(opts));
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().text());
    agent_ = std::move(*a);
    return *agent_;
  }
  // Opens, starts and brings the link online.
  Agent& Online(Options opts = {}) {
    Agent& a = Open(std::move(opts));
    a.Start();
    transport::Host* h = link_.latest();
    EXPECT_NE(h, nullptr);
    if (h != nullptr) h->Online(true);
    return a;
  }
  // A remote call through the current link's own Dispatch.
  base::Result<boost::json::value> Dispatch(const std::string& op, const boost::json::object& params) {
    transport::Host* h = link_.latest();
    if (h == nullptr) return base::Error("no link");
    return h->Dispatch(base::Context::Background(), kLogin, op, params);
  }

  zarn::testing::TempDir tmp_;
  std::string data_;
  FakeEngine* engine_ = nullptr;
  FakeLink link_;
  FakePower power_;
  base::FakeClock clock_;
  std::shared_ptr<FakePreviews> previews_ = std::make_shared<FakePreviews>();
  std::unique_ptr<Agent> agent_;
};

}  // namespace zarn::agent::testing
