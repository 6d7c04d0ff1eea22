// The environment in which `zarn` runs against the real Codex CLI offline:
// a fresh CODEX_HOME whose turns go to the local fake model server, the
// native Codex binary chosen through ZARN_CODEX_PATH, a TMPDIR outside
// CODEX_HOME and a project folder. Everything is set in this process's
// environment, which the background inherits. Only for tests and benchmarks.
//
//   RealCodexEnv env(tmp.path());
//   if (!env.Start()) skip(env.error());
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/session/testing/model_replies.h"
#include "core/session/testing/session_fixture.h"
#include "tests/support/test_support.h"

namespace zarn::desktop::testing {

class RealCodexEnv {
 public:
  // root: an empty folder; "codex" beside "profile" inside it is CODEX_HOME.
  explicit RealCodexEnv(std::string root) : root_(std::move(root)), model_(root_ + "/rules.json") {}

  bool Start() {
    codex_ = zarn::testing::RealCodexPath();
    if (codex_.empty()) return fail("the npm Codex binary is not installed");
    std::filesystem::create_directories(root_ + "/codex");
    std::filesystem::create_directories(root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/work");
    work_ = std::filesystem::canonical(root_ + "/work").string();
    namespace bj = boost::json;
    bj::array rules{
        bj::object{{"match", "STREAM"}, {"events", session::testing::Streamed({"Zarn ", "answers."})}},
        bj::object{{"match", "SLOW"}, {"events", session::testing::Streamed({"thinking ", "on"}, true)}, {"hang", true}},
    };
    model_.Rules(base::json::Write(rules));
    if (!model_.Start()) return fail(model_.error());
    model_.UseFrom(root_ + "/codex");
    ::setenv("CODEX_HOME", (root_ + "/codex").c_str(), 1);
    ::setenv("ZARN_CODEX_PATH", codex_.c_str(), 1);
    ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    return true;
  }

  const std::string& codex() const { return codex_; }
  const std::string& work() const { return work_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::string root_, codex_, work_, error_;
  session::testing::FakeModelServer model_;
};

}  // namespace zarn::desktop::testing
