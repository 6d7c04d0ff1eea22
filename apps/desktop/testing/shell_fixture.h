// A fixture for tests that run the shell's executables as subprocesses:
// fresh runtime, configuration and data folders in the environment, the
// test tray switched off, and whatever background a test left stopped.
// Only for tests.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/app.h"
#include "apps/desktop/identity.h"
#include "apps/desktop/pipe_client.h"
#include "core/sys/process.h"
#include "core/sys/process_watch.h"
#include "tests/support/test_support.h"

namespace zarn::desktop::testing {

struct RunResult {
  int code = -1;
  std::string out, err;
};

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.Sub("profile");
    home_ = tmp_.Sub("codex");
    std::filesystem::create_directories(home_);
    setEnv("XDG_RUNTIME_DIR", tmp_.Sub("rt"));
    setEnv("XDG_CONFIG_HOME", tmp_.Sub("cfg"));
    setEnv("ZARN_DATA_DIR", data_);
    setEnv("CODEX_HOME", home_);
    setEnv("ZARN_TEST_NO_TRAY", "1");
  }

  void TearDown() override {
    // Whatever still serves the pipe is stopped, by force if it refuses.
    for (int i = 0; i < 3; ++i) {
      auto c = sys::LocalConn::Dial(pipe(), kDialLimit);
      if (!c.ok()) break;
      uint32_t pid = (*c)->PeerPid();
      c->reset();
      ::unlink((data_ + "/fake-busy").c_str());
      auto w = sys::WatchedProcess::Open(pid);
      if (Run(binary(), {"--shutdown"}).code != 0 && pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
      if (w.ok()) (void)(*w)->WaitExit(pipe(), std::chrono::seconds(15));
    }
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1); else ::unsetenv(it->first.c_str());
    }
  }

  // The executable under test (the shell with the fake agent by default).
  virtual std::string binary() const { return ZARN_TESTHOST; }

  std::string pipe() const { return pipeName(std::to_string(::getuid()), data_); }
  App makeApp() const { return App(pipe(), binary()); }

  // The real Codex for the background, with a temporary folder and a
  // project folder "work" of its own; the project's real path, or empty
  // when the npm Codex binary is not installed.
  std::string useRealCodex() {
    std::string codex = zarn::testing::RealCodexPath();
    if (codex.empty()) return "";
    std::filesystem::create_directories(tmp_.Sub("tmp"));
    std::filesystem::create_directories(tmp_.Sub("work"));
    // The background inherits this environment.
    setEnv("ZARN_CODEX_PATH", codex);
    setEnv("TMPDIR", tmp_.Sub("tmp"));
    setEnv("FAKE_MODEL_API_KEY", "");
    return std::filesystem::canonical(tmp_.Sub("work")).string();
  }

  void setEnv(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Runs the program to its end with the test's environment.
  RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    std::string errFile = tmp_.Sub("stderr-" + std::to_string(runs_++));
    sys::ProcessSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", "exec \"$@\" 2>\"$ZARN_TEST_STDERR\"", "sh", program};
    for (const auto& a : args) spec.argv.push_back(a);
    spec.env = sys::CurrentEnvironment();
    spec.env.push_back("ZARN_TEST_STDERR=" + errFile);
    spec.pipe_stdin = false;
    RunResult r;
    auto p = sys::Process::Start(spec);
    if (!p.ok()) {
      r.err = p.error().text();
      return r;
    }
    sys::Fd out = (*p)->TakeStdout();
    char buf[4096];
    for (;;) {
      auto n = sys::ReadSome(out.get(), buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      r.out.append(buf, *n);
    }
    r.code = (*p)->Wait();
    r.err = zarn::testing::ReadFile(errFile);
    return r;
  }

  // A ping through the pipe, without starting anything; the server's pid or 0.
  uint32_t Ping() {
    auto c = sys::LocalConn::Dial(pipe(), kDialLimit);
    if (!c.ok()) return 0;
    uint32_t pid = (*c)->PeerPid();
    auto r = exchange(std::move(*c), "ping", nullptr, std::chrono::seconds(30));
    if (!r.ok() || !r->data || json::Write(*r->data) != "1" || r->sessionIPC != kSessionIPC) return 0;
    return pid;
  }

  zarn::testing::TempDir tmp_;
  std::string data_, home_;
  int runs_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zarn::desktop::testing
