// Test fixture for thread mutations against the scripted app-server: a
// project folder, one Codex thread in it, and a script whose methods answer
// a plain take-over and turn unless a test replaces them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/internal/mutate.h"
#include "core/session/testing/session_fixture.h"

namespace zarn::session::testing {

namespace bj = boost::json;

inline constexpr const char* kThreadId = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kNewThreadId = "0199a1b2-c3d4-7e5f-8a9b-000000000001";

inline bj::object Reply(bj::object result) { return {{"result", std::move(result)}}; }
inline bj::object Refusal(int64_t code, const char* message = "refused") {
  return {{"error", {{"code", code}, {"message", message}}}};
}

class MutationFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    std::filesystem::create_directories(tmp_.Sub("project"));
    project_ = std::filesystem::canonical(tmp_.Sub("project")).string();
  }

  // A Codex thread object of the project (or of `cwd`).
  bj::object Native(const char* status = "notLoaded", std::string cwd = "", const char* id = kThreadId,
                    bool archived = false) const {
    std::string folder = archived ? "/archived_sessions/" : "/sessions/2025/01/02/";
    return {{"id", id},
            {"cwd", cwd.empty() ? project_ : cwd},
            {"path", home_ + folder + "rollout-x.jsonl"},
            {"updatedAt", 1700000000},
            {"status", {{"type", status}}}};
  }

  // Writes the script: the defaults, with `methods` replacing single ones.
  void Fake(const bj::object& methods = {}) {
    bj::object all{
        {"thread/read", Reply({{"thread", Native()}})},
        {"thread/resume", Reply({{"thread", Native("idle")}})},
        {"thread/turns/list", Reply({{"data", bj::array()}, {"nextCursor", nullptr}})},
        {"turn/start", Reply({{"turn", {{"id", "turn-1"}, {"status", "inProgress"}, {"items", bj::array()}}}})},
        {"turn/steer", Reply({{"turnId", "turn-1"}})},
        {"turn/interrupt", Reply({})},
        {"thread/unsubscribe", Reply({{"status", "unsubscribed"}})},
        {"thread/start", Reply({{"thread", Native("idle", "", kNewThreadId)}})},
        {"thread/name/set", Reply({})},
        {"thread/archive", Reply({})},
        {"thread/unarchive", Reply({{"thread", Native()}})},
    };
    for (const auto& kv : methods) all[kv.key()] = kv.value();
    Script(base::json::Write(bj::object{{"userAgent", "fake/1"}, {"methods", std::move(all)}}));
  }

  // The params of a call of `op` with a request id of its own.
  bj::object Params(const bj::object& extra = {}) {
    bj::object p{{"providerId", "codex"},
                 {"cwd", project_},
                 {"threadId", kThreadId},
                 {"subject", "local"},
                 {"requestId", "req-" + std::to_string(++requests_)}};
    for (const auto& kv : extra) p[kv.key()] = kv.value();
    return p;
  }

  base::Result<bj::value> Do(std::string_view op, const bj::object& extra = {},
                             const base::Context& ctx = base::Context::Background()) {
    last_ = Params(extra);
    return engine_->Call(ctx, op, last_);
  }

  // The receipt state of the last call's request.
  std::string LastState() {
    bj::object q{{"providerId", "codex"},
                 {"cwd", base::json::str(&last_, "cwd")},
                 {"subject", "local"},
                 {"requestId", last_.at("requestId")}};
    auto r = engine_->Call(base::Context::Background(), "receipt", q);
    if (!r.ok()) return "error: " + r.error().text();
    return base::json::str(&r->as_object(), "state");
  }

  // The params of every request for `method` that the fake received.
  std::vector<bj::object> Requests(std::string_view method) const {
    std::vector<bj::object> out;
    for (const auto& o : Received()) {
      if (base::json::str(&o, "method") == method) out.push_back(o.at("params").as_object());
    }
    return out;
  }

  std::shared_ptr<Client> Live() {
    auto c = engine_->coreForTesting().clientForTesting(base::Context::Background());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
    return c.ok() ? *c : nullptr;
  }

  // Makes the thread an owned view of the live client, its turn `turn`
  // running (or idle with `running` false).
  void Own(const char* turn = "turn-1", bool running = true, const char* id = kThreadId) {
    Live();
    ThreadState t = fromNative(Native("idle", "", id), false, clock_.Now());
    if (turn[0] != '\0') {
      t.applyTurn(bj::object{{"id", turn}, {"status", running ? "inProgress" : "completed"}});
    }
    engine_->coreForTesting().ownForTesting(std::move(t));
  }

  bj::object Record(const char* id = kThreadId) {
    auto r = engine_->coreForTesting().recordForTesting(id, false);
    EXPECT_TRUE(r.has_value()) << "no cached view of " << id;
    return r ? std::move(*r).json() : bj::object();
  }

  std::string project_;
  bj::object last_;
  std::atomic<int> requests_{0};  // bumped by concurrent calls
};

}  // namespace zarn::session::testing
