// The workspace page against its own thread read, in one run: opening a
// thread of 2,000 messages (100 turns of the real Codex, each a question and
// 19 answers from the fake model), from the click in the list to the first
// frame painted with its messages, next to the page's "thread" call for it
// as the instance pipe carried it. Then the refresh loop of that thread left
// open and idle: CPU of the page and of the background over a span.
//
// The page runs in headless Chromium on the desktop road: the window's own
// files as its asset handler answers them, its binding carried over the
// instance pipe to the real `zarn --background` (the WebKitGTK window has no
// hook for frame timings).
//
//   workspace_open_bench [runs] [idle seconds]
//   (ZARN_BENCH_TRACE=<folder>: a Chromium trace of each open, open-N.json)
//
// Prints min, median and max of each side (and of the same call as the page
// awaits it, binding transport included), the ratio of the medians against
// the target of at most 1.5, and the idle CPU against < 1 % of one core.
// Exits with a message while the bundle has no workspace UI.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "apps/desktop/identity.h"
#include "apps/desktop/pipe_client.h"
#include "bench/stats.h"
#include "bench/stop_at_end.h"
#include "tests/e2e/workspace/workspace_fixture.h"

namespace zarn::e2e::workspace {
namespace {

constexpr int kTurns = 100;

using bench::Stats;

// CPU seconds (user + system) of a process and all its descendants.
double TreeSeconds(long root) {
  std::map<long, std::vector<long>> kids;
  std::map<long, double> cpu;
  double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
    if (f.size() < 13) continue;
    long pid = std::stol(name);
    kids[std::stol(f[1])].push_back(pid);
    cpu[pid] = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  }
  double total = 0;
  std::vector<long> todo{root};
  while (!todo.empty()) {
    long p = todo.back();
    todo.pop_back();
    total += cpu[p];
    for (long k : kids[p]) todo.push_back(k);
  }
  return total;
}

// Clicks the thread in the list; ms until the frame with its newest
// messages is painted, and what that frame held: how many messages were
// drawn, whether the newest one (of the newest turn, its Markdown rendered)
// lay wholly in the view.
constexpr char kOpenAndPaint[] = R"JS(async ([id, newest, turnText]) => {
  const item = document.querySelector(`[data-thread="${id}"]`);
  const sel = `[data-open-thread="${id}"] [data-message="${newest}"]`;
  const t0 = performance.now();
  performance.mark('zarn-click');
  return await new Promise((resolve) => {
    const timer = setTimeout(() => { obs.disconnect(); resolve({ ms: -1 }); }, 30000);
    // What the painted frame held (read after it, so its layout is the frame's).
    const held = (ms) => {
      const box = document.querySelector(`[data-open-thread="${id}"] .thread-scroll`);
      const list = box.querySelectorAll('[data-message]');
      const last = list[list.length - 1];
      const r = last.getBoundingClientRect(), b = box.getBoundingClientRect();
      const turn = [...list].some((m) => m.dataset.role === 'user' && m.textContent.includes(turnText));
      return { ms, drawn: list.length, place: box.scrollTop, newest: last.dataset.message === newest && turn,
        inView: r.top >= b.top - 1 && r.bottom <= b.bottom + 1, markdown: !!last.querySelector('.markdown code') };
    };
    // After the next frame is painted: a task queued from its animation frame.
    // The scroll place is read in the frame (its layout is due anyway): a
    // place that a later task changed was not what this frame painted.
    const painted = () => requestAnimationFrame(() => {
      performance.mark('zarn-frame');
      const place = document.querySelector(`[data-open-thread="${id}"] .thread-scroll`).scrollTop;
      const ch = new MessageChannel();
      ch.port1.onmessage = () => {
        performance.mark('zarn-painted');
        const out = held(performance.now() - t0);
        out.inView = out.inView && out.place === place;
        resolve(out);
      };
      ch.port2.postMessage(0);
    });
    const obs = new MutationObserver(() => {
      if (!document.querySelector(sel)) return;
      obs.disconnect();
      clearTimeout(timer);
      performance.mark('zarn-shown');
      painted();
    });
    obs.observe(document.body, { subtree: true, childList: true });
    item.click();
  });
})JS";

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

int Run(int runs, int idleSeconds) {
  if (!WorkspaceUiBuilt()) {
    std::fprintf(stderr, "%s; nothing to measure yet\n", kNoUi);
    return 2;
  }
  if (::access("/usr/bin/chromium", X_OK) != 0) return Fail("/usr/bin/chromium is not installed");
  std::string codex = zarn::testing::RealCodexPath();
  if (codex.empty()) return Fail("the npm Codex binary is not installed");
  zarn::testing::TempDir tmp;
  std::string data = tmp.Sub("profile");
  for (const char* d : {"codex", "tmp", "work"}) std::filesystem::create_directories(tmp.Sub(d));
  std::string work = std::filesystem::canonical(tmp.Sub("work")).string();
  ::setenv("XDG_RUNTIME_DIR", tmp.Sub("rt").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", tmp.Sub("cfg").c_str(), 1);
  ::setenv("ZARN_DATA_DIR", data.c_str(), 1);
  ::setenv("ZARN_TEST_NO_TRAY", "1", 1);
  ::setenv("CODEX_HOME", tmp.Sub("codex").c_str(), 1);
  ::setenv("ZARN_CODEX_PATH", codex.c_str(), 1);
  ::setenv("TMPDIR", tmp.Sub("tmp").c_str(), 1);
  ::setenv("FAKE_MODEL_API_KEY", "", 1);
  session::testing::FakeModelServer model(tmp.Sub("rules.json"));
  model.Rules(ModelRules());
  if (!model.Start()) return Fail(model.error());
  model.UseFrom(tmp.Sub("codex"));

  desktop::App app(desktop::pipeName(std::to_string(::getuid()), data), ZARN_BINARY);
  bench::StopAtEnd stopAtEnd{app.pipe};
  Pc pc(app);
  if (auto r = pc.Local("openProject", {{"cwd", work}}); !r.ok()) return Fail("openProject: " + r.error().text());
  Seeder seed(pc, work);
  std::string id = seed.Create();
  if (id.empty()) return Fail("create: " + seed.error());
  for (int i = 0; i < kTurns; ++i) {
    std::string turn = seed.Send(id, "MANY turn " + std::to_string(i));
    if (turn.empty() || seed.Finish(id, turn).empty()) return Fail("turn " + std::to_string(i) + ": " + seed.error());
  }
  std::printf("thread of %d messages ready\n", kTurns * (1 + kManyMessages));
  std::fflush(stdout);

  if (!WriteServedTree(tmp.Sub("served"))) return Fail("cannot write the served files");
  Page page(tmp.Sub("served"), SocketOf(app.pipe));
  if (!page.ready()) return Fail("Chromium did not start");
  std::string item = "[data-thread=\"" + id + "\"]";
  // The newest message as the agent gives it, for checking what the first frame shows.
  std::string newest;
  if (auto r = pc.Local("thread", {{"providerId", "codex"}, {"cwd", work}, {"threadId", id}}); r.ok() && r->is_object()) {
    const bj::value* list = r->as_object().if_contains("messages");
    if (list && list->is_array() && !list->as_array().empty()) newest = Str(list->as_array().back().as_object(), "id");
  }
  if (newest.empty()) return Fail("the thread has no messages to show");
  const std::string turnText = "MANY turn " + std::to_string(kTurns - 1);
  int drawnMin = 1 << 30, drawnMax = 0;
  std::vector<double> paint, call, inPage;
  // A Chromium performance trace of every open, for finding where the time goes.
  const char* trace = std::getenv("ZARN_BENCH_TRACE");
  // One warm-up open, then each run in a fresh page: every open is a first one.
  for (int i = 0; i <= runs; ++i) {
    if (!page.Open("desktop", 1280, 800, "light")) return Fail("open: " + page.last_error());
    if (!page.Wait("body[data-workspace=\"ready\"]", 60s)) return Fail("not ready: " + page.waited());
    if (!page.Wait(item, 5s)) {
      std::string project = "[data-project=\"" + work + "\"]";
      if (!page.Click(project) || !page.Wait(item)) return Fail("the thread is not listed: " + page.waited());
    }
    page.Bridge(true);
    page.Eval("() => { window.zarnCallTimes.length = 0; }");
    if (trace && !page.Trace(std::string(trace) + "/open-" + std::to_string(i) + ".json")) return Fail("no trace");
    bj::value shown = page.Eval(kOpenAndPaint, bj::array{bj::value(id), bj::value(newest), bj::value(turnText)});
    if (trace) page.Trace("");
    bj::value seen = page.Eval("() => (window.zarnCallTimes.find((c) => c.op === 'thread') || { ms: -1 }).ms");
    if (!shown.is_object() || shown.at("ms").to_number<double>() < 0) {
      return Fail("the thread was not shown: " + page.last_error());
    }
    const bj::object& frame = shown.as_object();
    if (frame.at("newest") != true || frame.at("inView") != true || frame.at("markdown") != true) {
      return Fail("the first painted frame did not show the newest message rendered: " + bj::serialize(frame));
    }
    double ms = frame.at("ms").to_number<double>();
    int drawn = static_cast<int>(frame.at("drawn").to_number<double>());
    double read = -1;
    for (const auto& c : page.Bridge()) {
      if (c.at("op") == "thread" && c.as_object().contains("threadId") && c.at("threadId") == bj::value(id)) {
        read = c.at("ms").to_number<double>();
        break;
      }
    }
    if (read < 0) return Fail("no thread call went over the pipe");
    if (i == 0) continue;
    paint.push_back(ms);
    drawnMin = std::min(drawnMin, drawn);
    drawnMax = std::max(drawnMax, drawn);
    call.push_back(read);
    inPage.push_back(seen.is_number() ? seen.to_number<double>() : -1);
  }
  Stats p = bench::StatsOf(paint), c = bench::StatsOf(call), g = bench::StatsOf(inPage);
  std::printf("open     painted  min %8.1f  median %8.1f  max %8.1f ms\n", p.min, p.median, p.max);
  std::printf("open     in page  min %8.1f  median %8.1f  max %8.1f ms   (the same call as the page awaits it)\n",
              g.min, g.median, g.max);
  std::printf("open     thread   min %8.1f  median %8.1f  max %8.1f ms   (anchor: the page's \"thread\" call)\n",
              c.min, c.median, c.max);
  std::printf("open     first frame held %d to %d messages, the newest in view with its Markdown\n", drawnMin,
              drawnMax);
  std::printf("open     ratio of medians %.3f (target <= 1.5)\n", p.median / c.median);
  std::fflush(stdout);

  if (idleSeconds > 0) {
    auto conn = desktop::connectAgent(app);
    if (!conn.ok()) return Fail("the background is gone");
    long bg = static_cast<long>(desktop::serverPID(**conn));
    conn->reset();
    std::this_thread::sleep_for(5s);  // the open's own reads settle
    auto before = page.Cpu();
    double bg0 = TreeSeconds(bg);
    size_t reads0 = page.Bridge().size();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    auto after = page.Cpu();
    double bg1 = TreeSeconds(bg);
    if (!before || !after) return Fail("no CPU figures from the page: " + page.last_error());
    auto [task0, browser0] = *before;
    auto [task1, browser1] = *after;
    size_t reads = page.Bridge().size() - reads0;
    auto pct = [&](double s) { return 100.0 * s / idleSeconds; };
    std::printf("idle     %d s, %zu pipe calls: page main thread %.3f %%, background with Codex %.3f %%, "
                "together %.3f %% of one core (target < 1 %%); every Chromium process %.3f %%\n",
                idleSeconds, reads, pct(task1 - task0), pct(bg1 - bg0), pct(task1 - task0 + bg1 - bg0),
                pct(browser1 - browser0));
  }
  return 0;
}

}  // namespace
}  // namespace zarn::e2e::workspace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  int idle = argc > 2 ? std::atoi(argv[2]) : 30;
  return zarn::e2e::workspace::Run(runs, idle);
}
