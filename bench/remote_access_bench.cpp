// A remote "thread" read through the whole agent, in one run: a 100-turn
// thread read from headless Chromium over the data channel, next to the
// same read made on the PC and one small round trip on the same link (the
// anchor: local read plus that round trip). The engine is a canned one that
// answers the thread from memory, so the figures are the agent's, the
// link's and the page's, not Codex's.
//
//   remote_access_bench [runs]
//
// Prints min, median and max of each, and the ratio of the medians against
// the target of at most 1.3.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "core/agent/agent.h"
#include "core/agent/session_engine.h"
#include "core/base/json.h"
#include "core/base/sqlite.h"
#include "core/sys/folder_pin.h"
#include "core/sys/protect.h"
#include "core/transport/answer.h"
#include "tests/e2e/transport/remote_fixture.h"

namespace zarn::e2e {
namespace {

// Answers "thread" with a 100-turn record and anything else with a small object.
class CannedEngine final : public agent::SessionEngine {
 public:
  explicit CannedEngine(std::string cwd) {
    bj::array messages;
    for (int t = 0; t < 100; ++t) {
      std::string turn = "turn-" + std::to_string(t);
      messages.push_back(bj::object{{"id", "u" + std::to_string(t)}, {"turnId", turn}, {"role", "user"},
                                    {"kind", "userMessage"}, {"status", "completed"}, {"createdAt", 1700000000000 + t},
                                    {"text", "请检查第 " + std::to_string(t) + " 个模块的测试并修复失败的用例。"}});
      messages.push_back(bj::object{{"id", "c" + std::to_string(t)}, {"turnId", turn}, {"role", "tool"},
                                    {"kind", "commandExecution"}, {"status", "completed"},
                                    {"command", "npm test -- module" + std::to_string(t)},
                                    {"output", std::string(1500, 'o')}, {"exitCode", 0}, {"durationMs", 1200}});
      messages.push_back(bj::object{{"id", "a" + std::to_string(t)}, {"turnId", turn}, {"role", "assistant"},
                                    {"kind", "agentMessage"}, {"status", "completed"},
                                    {"text", std::string(600, 'a') + " 已修复。"}});
    }
    thread_ = bj::object{{"id", "t-100"}, {"providerId", "codex"}, {"cwd", cwd}, {"title", "百轮会话"},
                         {"status", "completed"}, {"turnId", "turn-99"}, {"canWrite", true}, {"canNotify", true},
                         {"pending", bj::array{}}, {"messages", std::move(messages)}};
  }
  base::Result<bj::value> Call(const base::Context&, std::string_view op, const bj::object&) override {
    if (op == "thread") return bj::value(thread_);
    return bj::value(bj::object{{"ready", true}, {"instanceId", "bench"}});
  }
  bj::array Active() override { return {}; }
  void Close() override {}
  bj::object CheckCodex(const base::Context&) override { return {}; }
  base::Status ConfigureCodex(const base::Context&, const std::string&, const std::string&,
                              const session::Commit&) override {
    return base::Ok();
  }
  std::string DesktopState() override { return "off"; }
  bool DesktopBusy() override { return false; }
  bool IfIdleForUpdate(const base::Context&, const session::Proceed&) override { return false; }
  size_t bytes() const { return bj::serialize(thread_).size(); }

 private:
  bj::object thread_;
};

struct Stats {
  double min, median, max;
};
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

int Run(int runs) {
  if (!BrowserAvailable()) {
    std::fprintf(stderr, "/usr/bin/chromium is not installed\n");
    return 1;
  }
  zarn::testing::TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", tmp.Sub("config").c_str(), 1);
  std::filesystem::create_directories(tmp.Sub("work"));
  std::string work = std::filesystem::canonical(tmp.Sub("work")).string();

  ControlService svc(bj::serialize(bj::object{{"logins", bj::object{{kLogin, true}}}, {"token", "token-1"}}));
  if (!svc.ok()) return 1;
  // A profile with the folder shared and remote access on, for the service's device.
  agent::State st = agent::DefaultState("bench");
  st.Server = svc.origin();
  st.Token = "token-1";
  st.DeviceID = kDevice;
  st.Enabled = true;
  agent::Project p;
  p.Cwd = work;
  p.Name = "work";
  p.Shared = true;
  p.ProjectID = std::string(40, 'a');
  st.Projects.push_back(p);
  st.Folders[work] = *sys::FolderPinText(work);
  std::string data = tmp.Sub("data");
  {
    std::filesystem::create_directories(data);
    auto db = base::sqlite::Db::Open(data + "/" + agent::kDatabaseFile);
    (void)(*db)->Exec("CREATE TABLE config (id INTEGER PRIMARY KEY,data BLOB NOT NULL)");
    auto ins = (*db)->Prepare("INSERT INTO config(id,data) VALUES(1,?)");
    ins->BindBlob(1, *sys::Protect(agent::WriteState(st)));
    (void)ins->Step();
  }
  CannedEngine* engine = nullptr;
  agent::Options opts;
  opts.engine = [&](const std::string&, const std::string&, const std::string&)
      -> base::Result<std::unique_ptr<agent::SessionEngine>> {
    auto e = std::make_unique<CannedEngine>(work);
    engine = e.get();
    return std::unique_ptr<agent::SessionEngine>(std::move(e));
  };
  opts.runLink = [](const base::Context& ctx, transport::Host& host) {
    transport::Host::RunOptions run;
    transport::AnswerOptions answer;
    answer.loopback_for_testing = true;
    run.answerer = transport::AnswererForTesting(answer);
    return host.RunForTesting(ctx, run);
  };
  auto a = agent::Agent::New(data, std::move(opts));
  if (!a.ok()) return 1;
  std::unique_ptr<agent::Agent> ag = std::move(*a);
  ag->Start();
  for (auto deadline = Clock::now() + 20s;;) {
    auto s = ag->Local(base::Context::Background(), "settings", {});
    if (s.ok() && s->at("online") == true) break;
    if (Clock::now() > deadline) return 1;
    std::this_thread::sleep_for(20ms);
  }
  RemoteClient page;
  if (!page.ready()) return 1;
  if (!page.Do({{"cmd", "connect"}, {"control", svc.relay()}, {"login", kLogin}, {"trickle", false},
                {"iceServers", bj::array{}}, {"relayOnly", false}},
               "connected")) {
    return 1;
  }
  bj::object read{{"cwd", work}, {"threadId", "t-100"}};
  // Per call the page's total, and the host's stage timings it reports.
  std::map<std::string, std::vector<double>> stages;
  auto timed = [&](const std::string& op, const bj::object& params) {
    auto r = page.Do({{"cmd", "repeat"}, {"op", op}, {"params", params}, {"opts", bj::object{}}, {"count", runs}},
                     "repeated", 300s);
    std::vector<double> ms;
    stages.clear();
    if (r) {
      for (const auto& one : (*r)["results"].as_array()) {
        ms.push_back(one.at("totalMs").to_number<double>());
        if (const auto* t = one.as_object().if_contains("timing"); t != nullptr && t->is_object()) {
          for (const auto& kv : t->as_object()) {
            if (kv.value().is_number()) stages[std::string(kv.key())].push_back(kv.value().to_number<double>());
          }
        }
      }
    }
    return ms;
  };
  auto localTimed = [&](const bj::object& params, size_t* bytes) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      auto r = ag->Local(base::Context::Background(), "thread", params);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r.ok() && bytes) *bytes = bj::serialize(*r).size();
    }
    return ms;
  };
  std::vector<double> echo = timed("status", {});
  Stats e = Of(echo);
  std::printf("thread of 100 turns (%zu bytes as the engine gives it), %d runs each\n", engine->bytes(), runs);
  std::printf("%-40s %9s %9s %9s %9s\n", "", "bytes", "min ms", "median", "max");
  std::printf("%-40s %9s %9.2f %9.2f %9.2f\n", "small round trip on the link (\"status\")", "", e.min, e.median, e.max);
  // The bounded view read the browser client makes, then the whole record.
  for (bj::object params : {bj::object{{"cwd", work}, {"threadId", "t-100"}, {"viewVersion", 2}},
                            bj::object{{"cwd", work}, {"threadId", "t-100"}}}) {
    bool view = params.contains("viewVersion");
    (void)timed("thread", params);  // warm up
    std::vector<double> remote = timed("thread", params);
    auto remoteStages = stages;
    size_t bytes = 0;
    std::vector<double> local = localTimed(params, &bytes);
    if (remote.empty()) return 1;
    Stats r = Of(remote), l = Of(local);
    const char* what = view ? "view read" : "whole-record read";
    std::printf("%-40s %9zu %9.2f %9.2f %9.2f\n", (std::string("remote ") + what).c_str(), bytes, r.min, r.median,
                r.max);
    std::printf("%-40s %9zu %9.2f %9.2f %9.2f\n", (std::string("local ") + what + " (in-process)").c_str(), bytes,
                l.min, l.median, l.max);
    std::printf("  %s: remote / (local + round trip) = %.2f (target <= 1.3)\n", what, r.median / (l.median + e.median));
    std::printf("  host stages, median ms:");
    for (auto& [name, v] : remoteStages) std::printf(" %s %.2f", name.c_str(), Of(v).median);
    std::printf("\n");
  }
  page.Send({{"cmd", "exit"}});
  ag->Close();
  return 0;
}

}  // namespace
}  // namespace zarn::e2e

int main(int argc, char** argv) { return zarn::e2e::Run(argc > 1 ? std::atoi(argv[1]) : 30); }
