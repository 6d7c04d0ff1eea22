// Test fixture: an engine over a fresh data folder whose Codex is the
// scripted fake (or the real Codex), each with its own CODEX_HOME.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/session/engine.h"
#include "tests/support/test_support.h"

namespace zarn::session::testing {

// A test writes the fake's script with Script, starts an engine with Open, then reads back what
// reached the fake through Received or CountReceived. Script and Received use fixed file names
// under home_, the folder SetUp exports as CODEX_HOME.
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
    // engine_ is null in a test that never called Open.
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
      // A last line without a newline runs to the end of the text; start then passes the size and
      // the loop ends.
      if (nl == std::string::npos) nl = all.size();
      auto v = base::json::ParseObject(std::string_view(all).substr(start, nl - start));
      // Lines that don't parse as an object, such as blank or half-written ones, are dropped.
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

  // Members are destroyed in reverse order, so engine_ goes before the clock it was given and the
  // folder it works in.
  zarn::testing::TempDir tmp_;
  std::string home_, data_;
  base::FakeClock clock_{1'700'000'000'000};
  std::unique_ptr<Engine> engine_;
};

}  // namespace zarn::session::testing
