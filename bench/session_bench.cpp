// The session engine against the real Codex, in one run:
//   1. "threads" of a project with 50 threads (listing cache expired, the
//      threads' writer-lock files present), next to a bare "thread/list"
//      sent straight to the same app-server;
//   2. the first call after the engine's Codex process was let go, with a
//      pinned executable next to a located one.
//
//   session_bench [runs]
//
// Prints min, median and max of each, and the ratios of the medians against
// the targets: at most 1.1 for the listing, at most 1.2 for the pinned start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/session/engine.h"
#include "core/session/errors.h"
#include "core/session/executable.h"
#include "core/session/internal/engine_core.h"
#include "core/session/internal/index.h"
#include "core/session/internal/pipe_wire.h"
#include "core/session/testing/session_fixture.h"
#include "core/sys/process.h"
#include "tests/support/test_support.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kThreads = 50;

base::Context Background() { return base::Context::Background(); }

using bench::Stats;
void Print(const char* name, const Stats& s) {
  std::printf("  %-34s min %8.2f  median %8.2f  max %8.2f ms\n", name, s.min, s.median, s.max);
}
template <class F>
double Ms(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "session_bench: %s\n", why.c_str());
  std::exit(1);
}

// A second app-server on the same Codex home, as another client would run.
std::shared_ptr<Client> Other(const std::string& real, const std::string& dir, const std::string& home) {
  auto proc = sys::Process::Start(codexCommand(real, dir, {}));
  if (!proc.ok()) Fail("cannot start Codex");
  auto in = (*proc)->TakeStdin();
  auto out = (*proc)->TakeStdout();
  auto c = Client::initializeClient(Background(), std::make_unique<PipeOut>(std::move(in)),
                                    std::make_unique<PipeIn>(std::move(out)), std::move(*proc), home, real, nullptr,
                                    nullptr);
  if (!c.ok()) Fail(c.error().text());
  return *c;
}

// kThreads threads with one finished turn each, made by another Codex
// process that then ends (their writer-lock files stay behind).
void MakeThreads(const std::string& real, const std::string& dir, const std::string& home,
                 const std::string& work) {
  std::shared_ptr<Client> c = Other(real, dir, home);
  std::vector<std::pair<std::string, std::string>> turns;
  for (int i = 0; i < kThreads; ++i) {
    auto t = c->ask(Background(), "thread/start", {{"cwd", work}});
    if (!t.ok()) Fail(t.error().text());
    std::string id = base::json::str(base::json::object(&*t, "thread"), "id");
    auto r = c->ask(Background(), "turn/start",
                    {{"threadId", id},
                     {"input", bj::array{{{"type", "text"}, {"text", "hi " + std::to_string(i)},
                                          {"text_elements", bj::array{}}}}}});
    if (!r.ok()) Fail(r.error().text());
    turns.emplace_back(id, base::json::str(base::json::object(&*r, "turn"), "id"));
  }
  for (const auto& [id, turn] : turns) {
    for (auto deadline = Clock::now() + 60s;;) {
      auto page = c->ask(Background(), "thread/turns/list", {{"threadId", id}, {"limit", 1}});
      const bj::array& data = base::json::list(page.ok() ? &*page : nullptr, "data");
      if (!data.empty() && base::json::str(&data[0], "status") == "completed") break;
      if (Clock::now() > deadline) Fail("a turn did not complete");
      std::this_thread::sleep_for(20ms);
    }
  }
  c->stop();
  c->stopped().Wait();
}

}  // namespace
}  // namespace zarn::session

int main(int argc, char** argv) {
  using namespace zarn;
  using namespace zarn::session;
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
  const std::string real = zarn::testing::RealCodexPath();
  if (real.empty()) Fail("the npm Codex binary is not installed");

  zarn::testing::TempDir tmp;
  const std::string home = tmp.Sub("codex-home"), work = tmp.Sub("work"), scratch = tmp.Sub("tmp");
  for (const auto& d : {home, work, scratch}) std::filesystem::create_directories(d);
  const std::string project = std::filesystem::canonical(work).string();
  ::setenv("CODEX_HOME", home.c_str(), 1);
  ::setenv("TMPDIR", scratch.c_str(), 1);
  ::setenv("ZARN_CODEX_PATH", real.c_str(), 1);
  session::testing::FakeModelServer model(tmp.Sub("rules.json"));
  if (!model.Start()) Fail(model.error());
  model.UseFrom(home);

  std::printf("session_bench: %d runs, real Codex %s\n", runs, real.c_str());
  MakeThreads(real, tmp.path(), home, project);

  // 1. The listing.
  {
    base::FakeClock clock;
    auto engine = NewWithCodex(tmp.Sub("data-list"), "", "", clock);
    if (!engine.ok()) Fail(engine.error().text());
    EngineCore& core = (*engine)->coreForTesting();
    auto c = core.clientForTesting(Background());
    if (!c.ok()) Fail(c.error().text());
    const bj::object params{{"providerId", "codex"}, {"cwd", project}};
    bj::object bare = listParams(project, false);
    bare["limit"] = kListPage;
    std::vector<double> listed, direct;
    constexpr int kWarm = 3;  // listings that still probe threads (24 a listing)
    for (int i = 0; i < runs + kWarm; ++i) {
      clock.Advance(4s);  // the listing cache (3 s) has expired; the probes hold
      base::Result<boost::json::value> rows = errChanged;
      base::Result<bj::object> page = errChanged;
      auto engineSide = [&] { return Ms([&] { rows = (*engine)->Call(Background(), "threads", params); }); };
      auto bareSide = [&] { return Ms([&] { page = (*c)->ask(Background(), "thread/list", bare); }); };
      // Alternate which goes first, so that neither always meets a warmer server.
      double a = 0, b = 0;
      if (i % 2 == 0) {
        a = engineSide();
        b = bareSide();
      } else {
        b = bareSide();
        a = engineSide();
      }
      if (!rows.ok() || rows->as_array().size() != kThreads) {
        Fail("threads: " + (rows.ok() ? std::to_string(rows->as_array().size()) + " rows" : rows.error().text()));
      }
      if (!page.ok()) Fail(page.error().text());
      if (i < kWarm) continue;
      if (i == kWarm) {
        uint64_t before = (*c)->seqForTesting();
        clock.Advance(4s);
        (void)(*engine)->Call(Background(), "threads", params);
        std::printf("  requests to Codex in one steady listing: %llu\n",
                    static_cast<unsigned long long>((*c)->seqForTesting() - before));
      }
      listed.push_back(a);
      direct.push_back(b);
    }
    Stats s = bench::StatsOf(listed), d = bench::StatsOf(direct);
    std::printf("\"threads\" of %d threads\n", kThreads);
    Print("engine \"threads\"", s);
    Print("bare \"thread/list\"", d);
    std::printf("  ratio of medians %.2f (target at most 1.10)\n", s.median / d.median);
    (*engine)->Close();
  }

  // 2. The first call after the process was let go.
  {
    // A pinned file must not be reached through a link (node_modules is
    // one): both engines run the same private copy.
    std::filesystem::create_directories(tmp.Sub("bin"));
    const std::string copy = tmp.Sub("bin/codex");
    std::filesystem::copy_file(real, copy);
    ::setenv("ZARN_CODEX_PATH", copy.c_str(), 1);
    auto inspected = InspectCodexExecutable(copy);
    if (!inspected.ok()) Fail("the Codex binary cannot be pinned: " + inspected.error().text());
    base::FakeClock clock;
    auto pinned = NewWithCodex(tmp.Sub("data-pinned"), copy, inspected->sha256, clock);
    auto located = NewWithCodex(tmp.Sub("data-located"), "", "", clock);
    if (!pinned.ok() || !located.ok()) Fail("engines");
    auto first = [&](Engine& e) {
      double ms = Ms([&] {
        auto r = e.Call(Background(), "models", {});
        if (!r.ok()) Fail("models: " + r.error().text());
      });
      // Let the process go, as the idle release does.
      auto c = e.coreForTesting().clientForTesting(Background());
      if (c.ok()) {
        (*c)->release();
        (*c)->stopped().Wait();
      }
      return ms;
    };
    first(**pinned);  // the first start of a run hashes the file once
    first(**located);
    std::vector<double> p, l;
    for (int i = 0; i < runs; ++i) {
      p.push_back(first(**pinned));
      l.push_back(first(**located));
    }
    Stats sp = bench::StatsOf(p), sl = bench::StatsOf(l);
    std::printf("first call after the release (\"models\", a new Codex process)\n");
    Print("pinned executable", sp);
    Print("located executable", sl);
    std::printf("  ratio of medians %.2f (target at most 1.20)\n", sp.median / sl.median);
    (*pinned)->Close();
    (*located)->Close();
  }
  return 0;
}
