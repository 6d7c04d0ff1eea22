// A remote "thread" read through the whole agent, in one run: a 100-turn
// thread read from headless Chromium over the data channel, next to the
// same read made through the instance pipe of the real background (as the
// desktop's pipe client makes it, one request per connection) and one bare
// echo on the same link ("status"); the anchor is pipe read plus echo. The
// three take turns within each round, so that all see the same state of
// the machine. This program is its own background: started as
// `<self> --background` it runs the shell's real background role, whose
// agent has a canned engine that answers the thread from memory, so the
// figures are the agent's, the pipe's, the link's and the page's, not
// Codex's.
//
//   remote_access_bench [rounds]
//
// Prints min, median and max of each, the ratio of the medians against the
// target of at most 1.3, and where the remote read's time went: the host's
// stage times, the page's own (request out, first and last reply piece in,
// base64 decoding, joining, parsing, each piece's arrival), and the
// background's timeline in µs of the remote read, the pipe read and the
// echo (marks along the request's path and SCTP's rounds of packets).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "apps/desktop/app.h"
#include "apps/desktop/identity.h"
#include "apps/desktop/pipe_client.h"
#include "apps/desktop/real_agent.h"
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

// The background's timeline: each mark with its steady time, in order.
struct TraceEntry {
  std::atomic<int64_t> ns{0};
  std::atomic<const char*> mark{nullptr};
};
constexpr size_t kTraceSize = 1 << 17;
TraceEntry g_trace[kTraceSize];
std::atomic<size_t> g_traceNext{0};

void Record(const char* mark) {
  size_t i = g_traceNext.fetch_add(1);
  if (i >= kTraceSize) return;
  g_trace[i].ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
  g_trace[i].mark.store(mark);
}

// The marks from index `from` on, as {"next", "marks": [[ns, mark], ...]}.
bj::value TraceReply(size_t from) {
  size_t next = std::min(g_traceNext.load(), kTraceSize);
  bj::array marks;
  for (size_t i = from; i < next; ++i) {
    const char* m = g_trace[i].mark.load();
    marks.push_back(bj::array{g_trace[i].ns.load(), m ? m : ""});
  }
  return bj::object{{"next", next}, {"marks", std::move(marks)}};
}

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

struct Stats {
  double min, median, max;
};
Stats Of(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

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

using Trace = std::vector<std::pair<double, std::string>>;  // µs, mark

using PipeCall = std::function<std::optional<bj::value>(const std::string&, const bj::object&, size_t*)>;

size_t TraceNext(const PipeCall& call) {
  auto r = call("thread", bj::object{{"threadId", "trace"}, {"traceFrom", 0}}, nullptr);
  return r ? static_cast<size_t>(r->at("next").to_number<int64_t>()) : 0;
}

Trace TraceSince(const PipeCall& call, size_t from) {
  Trace out;
  auto r = call("thread", bj::object{{"threadId", "trace"}, {"traceFrom", from}}, nullptr);
  if (!r) return out;
  for (const auto& m : r->at("marks").as_array()) {
    out.emplace_back(m.as_array()[0].to_number<double>() / 1000.0, std::string(m.as_array()[1].as_string()));
  }
  return out;
}

// Cuts the timeline into requests (a remote one begins with its assembled
// message, a pipe one with the accepted connection) and prints, per kind,
// the median time of each mark from the request's beginning, in µs.
// Repeated marks are numbered.
void PrintTimeline(const Trace& trace) {
  struct Kind {
    std::map<std::string, std::vector<double>> at;
    std::map<std::string, int> patterns;            // packets per round, "6,8,10"
    std::vector<std::vector<double>> roundAt, roundN;  // per round: first packet out, packets
    int n = 0;
  };
  std::map<std::string, Kind> kinds;
  for (size_t i = 0; i < trace.size();) {
    const std::string& first = trace[i].second;
    if (first != "host.assembled" && first != "pipe.accepted") {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < trace.size() && trace[j].second != "host.assembled" && trace[j].second != "pipe.accepted") ++j;
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, double>> got;
    // SCTP's rounds: bursts of packets out, each opened by acknowledgements
    // after a pause of a round trip (on loopback several hundred µs).
    std::vector<std::pair<double, int>> rounds;
    double lastOut = -1e9;
    for (size_t k = i; k < j; ++k) {
      const std::string& mark = trace[k].second;
      double us = trace[k].first - trace[i].first;
      if (mark == "sctp.out") {
        if (us - lastOut > 150) rounds.emplace_back(us, 0);
        lastOut = us;
        ++rounds.back().second;
        continue;
      }
      if (mark.rfind("sctp.", 0) == 0 || mark.rfind("net.", 0) == 0) continue;
      std::string name = mark;
      int n = ++seen[name];
      if (n > 1) name += "#" + std::to_string(n);
      got.emplace_back(name, us);
    }
    // The thread read calls the engine; so does the timeline's own fetch,
    // which ends the cut. The echo's reply is one piece.
    std::string kind = first == "pipe.accepted"
                           ? (seen.count("agent.engine") && j < trace.size() ? "pipe read" : "pipe other")
                           : (seen["host.piece_sent"] > 1 ? "remote read" : "remote echo");
    Kind& kd = kinds[kind];
    ++kd.n;
    // The last acknowledgement may come after the next request (a pipe
    // read) began: the first one before the next remote request counts.
    if (first == "host.assembled") {
      for (size_t k = i + 1; k < trace.size() && trace[k].second != "host.assembled"; ++k) {
        if (trace[k].second == "host.drained") {
          if (k >= j) got.emplace_back("host.drained", trace[k].first - trace[i].first);
          break;
        }
      }
    }
    for (auto& [name, us] : got) {
      if (name.rfind("host.drained", 0) == 0 && first != "host.assembled") continue;
      kd.at[name].push_back(us);
    }
    std::string pattern;
    for (size_t r = 0; r < rounds.size(); ++r) {
      pattern += (r ? "," : "") + std::to_string(rounds[r].second);
      if (kd.roundAt.size() <= r) kd.roundAt.resize(r + 1), kd.roundN.resize(r + 1);
      kd.roundAt[r].push_back(rounds[r].first);
      kd.roundN[r].push_back(rounds[r].second);
    }
    ++kd.patterns[pattern];
    i = j;
  }
  for (const char* kind : {"remote read", "pipe read", "remote echo"}) {
    auto it = kinds.find(kind);
    if (it == kinds.end()) continue;
    Kind& kd = it->second;
    std::vector<std::pair<double, std::string>> rows;
    for (auto& [name, v] : kd.at) rows.emplace_back(Of(v).median, name);
    std::sort(rows.begin(), rows.end());
    std::printf("  host timeline, %s (%d), median µs from the start:", kind, kd.n);
    for (auto& [us, name] : rows) std::printf(" %s %.0f", name.c_str(), us);
    std::printf("\n");
    if (kd.roundAt.empty()) continue;
    std::printf("    SCTP rounds (first packet out at µs: packets), median:");
    for (size_t r = 0; r < kd.roundAt.size(); ++r) {
      std::printf(" %.0f: %.0f", Of(kd.roundAt[r]).median, Of(kd.roundN[r]).median);
    }
    std::printf("; packets per round, most often:");
    int most = 0;
    std::string common;
    for (auto& [pat, n] : kd.patterns) {
      if (n > most) most = n, common = pat;
    }
    std::printf(" %s (%d of %d)\n", common.c_str(), most, kd.n);
  }
}

void Row(const std::string& what, size_t bytes, const Stats& s) {
  std::printf("%-44s %9s %9.2f %9.2f %9.2f\n", what.c_str(), bytes ? std::to_string(bytes).c_str() : "", s.min,
              s.median, s.max);
}

int Run(int runs) {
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
  // Whatever way the run ends, the background it started is stopped.
  struct StopAtEnd {
    const std::string& pipe;
    ~StopAtEnd() {
      auto c = sys::LocalConn::Dial(pipe, desktop::kDialLimit);
      if (c.ok()) (void)desktop::exchange(std::move(*c), "shutdown", nullptr, std::chrono::milliseconds(5000));
    }
  } stopAtEnd{app.pipe};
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
  std::printf("thread of 100 turns, %d rounds of remote read, pipe read and echo in turn; ms\n", runs);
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
      auto r = remoteOnce("thread", params);
      auto p = pipeOnce(params, &bytes);
      auto e = remoteOnce("status", {});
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
    Stats r = Of(remote), p = Of(pipe), e = Of(echo);
    const char* what = view ? "view read" : "whole-record read";
    Row("bare echo on the link (\"status\")", 0, e);
    Row(std::string("remote ") + what, bytes, r);
    Row(std::string("pipe ") + what + " (anchor, with the echo)", bytes, p);
    std::printf("  %s: remote / (pipe + echo) = %.2f (target <= 1.3)\n", what, r.median / (p.median + e.median));
    std::printf("  host stages, median ms:");
    for (auto& [name, v] : stages) std::printf(" %s %.0f", name.c_str(), Of(v).median);
    std::printf("\n  page, median ms:");
    for (const char* k : {"sentMs", "firstMs", "lastMs", "decodeMs", "joinMs", "parseMs"}) {
      std::printf(" %s %.2f", k, Of(marks[k]).median);
    }
    std::printf("\n  page, median ms of each reply piece's arrival:");
    for (const auto& v : pieces) std::printf(" %.2f", Of(v).median);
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
  return zarn::e2e::Run(argc > 1 ? std::atoi(argv[1]) : 30);
}
