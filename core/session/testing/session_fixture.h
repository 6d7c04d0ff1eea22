// Test fixture: an engine over a fresh data folder whose Codex is the
// scripted fake (or the real Codex), each with its own CODEX_HOME; and the
// local fake model server that real Codex turns run against.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/executable.h"
#include "core/session/internal/pipe_wire.h"
#include "core/sys/fd.h"
#include "core/sys/files.h"
#include "core/sys/process.h"
#include "tests/support/test_support.h"

namespace zarn::session::testing {

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Sub("codex-home");
    data_ = tmp_.Sub("data");
    ::mkdir(home_.c_str(), 0700);
    ::setenv("CODEX_HOME", home_.c_str(), 1);
    ::setenv("ZARN_CODEX_PATH", zarn::testing::FakeCodexPath().c_str(), 1);
  }
  void TearDown() override {
    if (engine_) engine_->Close();
    ::unsetenv("ZARN_CODEX_PATH");
  }

  void Script(const std::string& json) { zarn::testing::WriteFile(home_ + "/fake-script.json", json); }

  Engine& Open(const std::string& path = "", const std::string& sha = "") {
    auto e = NewWithCodex(data_, path, sha, clock_);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text());
    engine_ = std::move(*e);
    return *engine_;
  }

  // Lines the fake received, parsed.
  std::vector<boost::json::object> Received() const {
    std::vector<boost::json::object> out;
    std::string all = zarn::testing::ReadFile(home_ + "/fake-received.jsonl");
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      auto v = base::json::ParseObject(std::string_view(all).substr(start, nl - start));
      if (v.ok()) out.push_back(*v);
      start = nl + 1;
    }
    return out;
  }

  size_t CountReceived(std::string_view method) const {
    size_t n = 0;
    for (const auto& o : Received()) n += base::json::str(&o, "method") == method;
    return n;
  }

  zarn::testing::TempDir tmp_;
  std::string home_, data_;
  base::FakeClock clock_{1'700'000'000'000};
  std::unique_ptr<Engine> engine_;
};

// tests/fakes/fake-model-server.mjs on a free loopback port, answering by
// the rules in `script` (a file it re-reads on every request). Ended with
// the object.
//
//   FakeModelServer model(tmp_.Sub("rules.json"));
//   ASSERT_TRUE(model.Start()) << model.error();
//   model.UseFrom(home_);   // CODEX_HOME/config.toml + FAKE_MODEL_API_KEY
class FakeModelServer {
 public:
  explicit FakeModelServer(std::string script) : script_(std::move(script)) {}

  // Writes the rules (a JSON list) to the script file.
  void Rules(const std::string& json) { zarn::testing::WriteFile(script_, json); }

  bool Start() {
    auto node = sys::LookPath("node");
    if (!node.ok() || !*node) return fail("node is not on PATH");
    if (!std::ifstream(script_).good()) Rules("[]");
    sys::ProcessSpec spec;
    spec.path = **node;
    spec.argv = {**node, zarn::testing::SourceDir() + "/tests/fakes/fake-model-server.mjs", "--port", "0",
                 "--script", script_};
    spec.env = sys::CurrentEnvironment();
    spec.pipe_stdin = false;
    auto p = sys::Process::Start(spec);
    if (!p.ok()) return fail(p.error().text());
    proc_ = std::move(*p);
    out_ = proc_->TakeStdout();
    // Node prints {"port": N} once it listens, or ends (end of output).
    std::string line;
    char buf[256];
    while (line.find('\n') == std::string::npos) {
      auto n = sys::ReadSome(out_.get(), buf, sizeof buf);
      if (!n.ok() || *n == 0) return fail("the server ended before it listened");
      line.append(buf, *n);
    }
    auto v = base::json::ParseObject(line.substr(0, line.find('\n')));
    if (!v.ok()) return fail("unexpected first line: " + line);
    port_ = static_cast<int>(base::json::number(&*v, "port"));
    return port_ > 0 || fail("no port in: " + line);
  }

  // Makes `home` a CODEX_HOME whose Codex runs its turns against this server.
  void UseFrom(const std::string& home) {
    std::string cfg = zarn::testing::ReadFile(zarn::testing::SourceDir() + "/tests/fakes/codex-config.toml");
    for (size_t at; (at = cfg.find("PORT")) != std::string::npos;) cfg.replace(at, 4, std::to_string(port_));
    zarn::testing::WriteFile(home + "/config.toml", cfg);
    ::setenv("FAKE_MODEL_API_KEY", "test-key", 1);
  }

  int port() const { return port_; }

  // The model requests so far whose JSON mentions `marker`.
  size_t RequestsMentioning(const std::string& marker) const {
    sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    const std::string ask = "GET /requests HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd.get(), ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) return 0;
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    size_t body = all.find("\r\n\r\n");
    auto list = base::json::Parse(body == std::string::npos ? "" : std::string_view(all).substr(body + 4));
    EXPECT_TRUE(list.ok() && list->is_array()) << all;
    size_t n = 0;
    if (list.ok() && list->is_array()) {
      for (const auto& r : list->as_array()) n += base::json::Write(r).find(marker) != std::string::npos;
    }
    return n;
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::string script_;
  std::unique_ptr<sys::Process> proc_;  // killed (whole group) and reaped on destruction
  sys::Fd out_;
  int port_ = 0;
  std::string error_;
};

// An engine whose Codex is the real one (skipped when npm did not bring it),
// with a TMPDIR outside CODEX_HOME and a project folder `work_`.
// Derived SetUps return at once when IsSkipped().
class RealCodexFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    real_ = zarn::testing::RealCodexPath();
    if (real_.empty()) GTEST_SKIP() << "the npm Codex binary is not installed";
    ::setenv("ZARN_CODEX_PATH", real_.c_str(), 1);
    std::string t = tmp_.Sub("tmp");
    std::filesystem::create_directories(t);
    ::setenv("TMPDIR", t.c_str(), 1);
    std::filesystem::create_directories(tmp_.Sub("work"));
    work_ = std::filesystem::canonical(tmp_.Sub("work")).string();
  }
  void TearDown() override {
    if (second_) second_->stop();
    EngineFixture::TearDown();
    ::unsetenv("TMPDIR");
    ::unsetenv("FAKE_MODEL_API_KEY");
  }

  // A second app-server on the same Codex home, as another client would
  // run; stopped at the end of the test.
  std::shared_ptr<Client> Second() {
    auto proc = sys::Process::Start(codexCommand(real_, tmp_.path(), {}));
    EXPECT_TRUE(proc.ok());
    if (!proc.ok()) return nullptr;
    auto in = (*proc)->TakeStdin();
    auto out = (*proc)->TakeStdout();
    auto c = Client::initializeClient(base::Context::Background(), std::make_unique<PipeOut>(std::move(in)),
                                      std::make_unique<PipeIn>(std::move(out)), std::move(*proc), home_, real_,
                                      nullptr, nullptr);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
    second_ = c.ok() ? *c : nullptr;
    return second_;
  }

  std::string real_, work_;
  std::shared_ptr<Client> second_;
};

}  // namespace zarn::session::testing
