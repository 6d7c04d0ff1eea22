// A remote "thread" read through the whole agent, in one run: a 100-turn
// thread read from headless Chromium over the data channel, next to the
// same read made through the instance pipe of the real background (as the
// desktop's pipe client makes it, one request per connection) and one bare
// echo on the same link ("status"); the anchor is pipe read plus echo. The
// three take turns within each round, in an order that turns from round to
// round, so that all see the same states of the machine, and each starts
// on a quiet link after a pause, as a user's read does. This program is its
// own background: started as `<self> --background` it runs the shell's real
// background role, whose agent has a canned engine that answers the thread
// from memory, so the figures are the agent's, the pipe's, the link's and
// the page's, not Codex's.
//
//   remote_access_bench [rounds] [pause ms before each sample, default 25]
//
// Prints min, median and max of each, the ratio of the medians against the
// target of at most 1.3, and where the remote read's time went: the host's
// stage times, the page's own (request out, first and last reply piece in,
// base64 decoding, joining, parsing, each piece's arrival), and the
// background's timeline in µs of the remote read, the pipe read and the
// echo (marks along the request's path and SCTP's rounds of packets).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/desktop/app.h"
#include "apps/desktop/identity.h"
#include "apps/desktop/pipe_client.h"
#include "apps/desktop/real_agent.h"
#include "bench/stop_at_end.h"
#include "bench/remote_timeline.h"
#include "core/agent/agent.h"
#include "core/agent/session_engine.h"
#include "core/base/json.h"
#include "core/base/sqlite.h"
#include "core/base/trace.h"
#include "core/sys/folder_pin.h"
#include "core/sys/protect.h"
#include "core/sys/user.h"
#include "core/transport/answer.h"
#include "tests/e2e/transport/remote_fixture.h"

namespace zarn::e2e {
namespace {

constexpr char kWorkEnv[] = "ZARN_BENCH_WORK";
// Pause before each sample by default: longer than the SCTP acknowledgement
// tail of a read (5-10 ms here), and short next to the time between a
// user's reads.
constexpr int kSettleMs = 25;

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
  base::Result<bj::value> Call(const base::Context&, std::string_view op, const bj::object& params) override {
    if (op == "thread" && params.contains("traceFrom")) {
      return TraceReply(static_cast<size_t>(params.at("traceFrom").to_number<int64_t>()));
    }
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

 private:
  bj::object thread_;
};

// The background's agent: the canned engine, and the link answering on loopback.
agent::Options BenchAgent() {
  agent::Options opts;
  std::string work = std::getenv(kWorkEnv) ? std::getenv(kWorkEnv) : "";
  opts.engine = [work](const std::string&, const std::string&, const std::string&)
      -> base::Result<std::unique_ptr<agent::SessionEngine>> {
    return std::unique_ptr<agent::SessionEngine>(std::make_unique<CannedEngine>(work));
  };
  opts.runLink = [](const base::Context& ctx, transport::Host& host) {
    transport::Host::RunOptions run;
    transport::AnswerOptions answer;
    answer.loopback_for_testing = true;
    run.answerer = transport::AnswererForTesting(answer);
    return host.RunForTesting(ctx, run);
  };
  return opts;
}

// A profile with the folder shared and remote access on, for the service's device.
bool WriteProfile(const std::string& data, const std::string& origin, const std::string& work) {
  agent::State st = agent::DefaultState("bench");
  st.Server = origin;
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
  std::filesystem::create_directories(data);
  auto db = base::sqlite::Db::Open(data + "/" + agent::kDatabaseFile);
  if (!db.ok()) return false;
  (void)(*db)->Exec("CREATE TABLE config (id INTEGER PRIMARY KEY,data BLOB NOT NULL)");
  auto ins = (*db)->Prepare("INSERT INTO config(id,data) VALUES(1,?)");
  auto blob = sys::Protect(agent::WriteState(st));
  if (!ins.ok() || !blob.ok()) return false;
  ins->BindBlob(1, *blob);
  return ins->Step().ok();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Row(const std::string& what, size_t bytes, const Stats& s) {
  std::printf("%-44s %9s %9.2f %9.2f %9.2f\n", what.c_str(), bytes ? std::to_string(bytes).c_str() : "", s.min,
              s.median, s.max);
}

int Run(int runs, int settleMs) {
  if (!BrowserAvailable()) {
    std::fprintf(stderr, "/usr/bin/chromium is not installed\n");
    return 1;
  }
  auto self = sys::ExecutablePath();
  if (!self.ok()) return 1;
  zarn::testing::TempDir tmp;
  std::filesystem::create_directories(tmp.Sub("work"));
  std::string work = std::filesystem::canonical(tmp.Sub("work")).string();
  std::string data = tmp.Sub("data");
  // The background inherits these.
  ::setenv("XDG_RUNTIME_DIR", tmp.Sub("rt").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", tmp.Sub("config").c_str(), 1);
  ::setenv("ZARN_DATA_DIR", data.c_str(), 1);
  ::setenv("ZARN_TEST_NO_TRAY", "1", 1);
  ::setenv(kWorkEnv, work.c_str(), 1);

  ControlService svc(bj::serialize(bj::object{{"logins", bj::object{{kLogin, true}}}, {"token", "token-1"}}));
  if (!svc.ok() || !WriteProfile(data, svc.origin(), work)) return 1;
  desktop::App app(desktop::pipeName(std::to_string(::getuid()), data), *self);
  bench::StopAtEnd stopAtEnd{app.pipe};
  PipeCall pipeCall = [&](const std::string& op, const bj::object& params, size_t* bytes) {
    desktop::reply r = desktop::forward(app, op, params);
    if (bytes && r.data) *bytes = bj::serialize(*r.data).size();
    return r.error.empty() ? std::optional<bj::value>(r.data.value_or(bj::value())) : std::nullopt;
  };
  // The first call starts the background; then its link comes up.
  for (auto deadline = Clock::now() + 30s;;) {
    auto s = pipeCall("settings", {}, nullptr);
    if (s && s->is_object() && s->at("online") == true) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the background's link did not come up\n");
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  RemoteClient page;
  if (!page.ready()) return 1;
  if (!page.Do({{"cmd", "connect"}, {"control", svc.relay()}, {"login", kLogin}, {"trickle", false},
                {"iceServers", bj::array{}}, {"relayOnly", false}},
               "connected")) {
    std::fprintf(stderr, "the page did not connect: %s\n", page.last_error().c_str());
    return 1;
  }
  // One call from the page: its total and its own marks; the host's stage
  // timings ride along in "timing".
  auto remoteOnce = [&](const std::string& op, const bj::object& params) -> std::optional<bj::object> {
    auto r = page.Do({{"cmd", "repeat"}, {"op", op}, {"params", params}, {"opts", bj::object{}}, {"count", 1}},
                     "repeated", 60s);
    if (!r || (*r)["results"].as_array().empty()) return std::nullopt;
    return (*r)["results"].as_array()[0].as_object();
  };
  auto pipeOnce = [&](const bj::object& params, size_t* bytes) -> std::optional<double> {
    auto t0 = Clock::now();
    auto r = pipeCall("thread", params, bytes);
    if (!r) return std::nullopt;
    return Ms(Clock::now() - t0);
  };
  std::printf("thread of 100 turns, %d rounds of remote read, pipe read and echo in turn, in turning order, each after %d ms; ms\n",
              runs, settleMs);
  std::printf("%-44s %9s %9s %9s %9s\n", "", "bytes", "min", "median", "max");
  // The bounded view read the browser client makes, then the whole record.
  for (bj::object params : {bj::object{{"cwd", work}, {"threadId", "t-100"}, {"viewVersion", 2}},
                            bj::object{{"cwd", work}, {"threadId", "t-100"}}}) {
    bool view = params.contains("viewVersion");
    size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {  // warm up
      (void)remoteOnce("thread", params);
      (void)pipeOnce(params, &bytes);
      (void)remoteOnce("status", {});
    }
    size_t traceFrom = TraceNext(pipeCall);
    std::vector<double> remote, pipe, echo;
    std::map<std::string, std::vector<double>> stages, marks;
    std::vector<std::vector<double>> pieces;
    for (int i = 0; i < runs; ++i) {
      std::optional<bj::object> r, e;
      std::optional<double> p;
      // The order turns round by round: each comes first, second and third
      // equally often, so that none always follows the same other one.
      for (int k = 0; k < 3; ++k) {
        // Each starts on a quiet link: the previous one's late acknowledgements
        // and the threads they wake are done by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        switch ((i + k) % 3) {
          case 0: r = remoteOnce("thread", params); break;
          case 1: p = pipeOnce(params, &bytes); break;
          default: e = remoteOnce("status", {}); break;
        }
      }
      if (!r || !p || !e) {
        std::fprintf(stderr, "a read failed: %s\n", page.last_error().c_str());
        return 1;
      }
      remote.push_back(r->at("totalMs").to_number<double>());
      pipe.push_back(*p);
      echo.push_back(e->at("totalMs").to_number<double>());
      for (const char* k : {"sentMs", "firstMs", "lastMs", "decodeMs", "joinMs", "parseMs"}) {
        if (const auto* v = r->if_contains(k); v != nullptr && v->is_number()) {
          marks[k].push_back(v->to_number<double>());
        }
      }
      if (const auto* v = r->if_contains("piecesMs"); v != nullptr && v->is_array()) {
        const auto& a = v->as_array();
        if (pieces.size() < a.size()) pieces.resize(a.size());
        for (size_t k = 0; k < a.size(); ++k) pieces[k].push_back(a[k].to_number<double>());
      }
      if (const auto* t = r->if_contains("timing"); t != nullptr && t->is_object()) {
        for (const auto& kv : t->as_object()) {
          if (kv.value().is_number()) stages[std::string(kv.key())].push_back(kv.value().to_number<double>());
        }
      }
    }
    auto trace = TraceSince(pipeCall, traceFrom);
    Stats r = StatsOf(remote), p = StatsOf(pipe), e = StatsOf(echo);
    const char* what = view ? "view read" : "whole-record read";
    Row("bare echo on the link (\"status\")", 0, e);
    Row(std::string("remote ") + what, bytes, r);
    Row(std::string("pipe ") + what + " (anchor, with the echo)", bytes, p);
    std::printf("  %s: remote / (pipe + echo) = %.2f (target <= 1.3)\n", what, r.median / (p.median + e.median));
    std::printf("  host stages, median ms:");
    for (auto& [name, v] : stages) std::printf(" %s %.0f", name.c_str(), StatsOf(v).median);
    std::printf("\n  page, median ms:");
    for (const char* k : {"sentMs", "firstMs", "lastMs", "decodeMs", "joinMs", "parseMs"}) {
      std::printf(" %s %.2f", k, StatsOf(marks[k]).median);
    }
    std::printf("\n  page, median ms of each reply piece's arrival:");
    for (const auto& v : pieces) std::printf(" %.2f", StatsOf(v).median);
    std::printf("\n");
    PrintTimeline(trace);
  }
  std::fflush(stdout);
  page.Send({{"cmd", "exit"}});
  return 0;
}

}  // namespace
}  // namespace zarn::e2e

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--background") {
    zarn::base::SetTraceRecorderForTesting(&zarn::e2e::Record);
    return zarn::desktop::Main(argc, argv, zarn::desktop::realAgent(zarn::e2e::BenchAgent));
  }
  return zarn::e2e::Run(argc > 1 ? std::atoi(argv[1]) : 30, argc > 2 ? std::atoi(argv[2]) : zarn::e2e::kSettleMs);
}
