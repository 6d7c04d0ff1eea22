// A local operation through the instance pipe, the background's agent and
// its engine, against the same Call of an engine made in this process, in
// one run and over the same Codex home: a "thread" read of a 100-turn
// thread (readOnly, so no cache answers it) and "status". Then the idle
// background process: CPU over 60 s and resident memory, Codex not counted.
//
//   desktop_pipe_bench [rounds] [idle seconds]
//
// Prints min, median and max of each side, and the ratio of the medians
// against the target of at most 1.1.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "apps/desktop/identity.h"
#include "apps/desktop/pipe_client.h"
#include "apps/desktop/testing/real_codex_env.h"
#include "bench/stats.h"
#include "bench/stop_at_end.h"
#include "core/sys/process_watch.h"
#include "core/session/engine.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kTurns = 100;

using bench::Stats;
using bench::StatsOf;

void print(const char* what, const std::vector<double>& pipe, const std::vector<double>& direct) {
  Stats p = StatsOf(pipe), d = StatsOf(direct);
  std::printf("%-8s pipe    min %8.3f  median %8.3f  max %8.3f ms\n", what, p.min, p.median, p.max);
  std::printf("%-8s engine  min %8.3f  median %8.3f  max %8.3f ms   (anchor)\n", what, d.min, d.median, d.max);
  std::printf("%-8s ratio of medians %.3f (target <= 1.1)\n", what, p.median / d.median);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

base::Result<json::Value> call(App& app, const std::string& op, const json::Object& params) {
  reply r = forward(app, op, params);
  if (!r.error.empty()) return base::Error(r.error);
  return r.data.value_or(json::Value());
}

// CPU seconds (user + system) and resident kB of a process.
std::pair<double, long> usage(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
  double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {cpu, rss};
}

int run(int rounds, int idleSeconds) {
  zarn::testing::TempDir tmp;
  std::string data = tmp.Sub("profile");
  ::setenv("XDG_RUNTIME_DIR", tmp.Sub("rt").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", tmp.Sub("cfg").c_str(), 1);
  ::setenv("ZARN_DATA_DIR", data.c_str(), 1);
  ::setenv("ZARN_TEST_NO_TRAY", "1", 1);
  testing::RealCodexEnv env(tmp.path());
  if (!env.Start()) {
    std::fprintf(stderr, "%s\n", env.error().c_str());
    return 1;
  }
  App app(pipeName(std::to_string(::getuid()), data), ZARN_BINARY);
  bench::StopAtEnd stopAtEnd{app.pipe};
  json::Object at{{"providerId", "codex"}, {"cwd", env.work()}};

  // The thread: 100 finished turns.
  json::Object create = at;
  create["requestId"] = "c";
  auto made = call(app, "create", create);
  if (!made.ok()) {
    std::fprintf(stderr, "create: %s\n", made.error().text().c_str());
    return 1;
  }
  std::string id = json::str(&*made, "id");
  json::Object read = at;
  read["threadId"] = id;
  read["readOnly"] = true;
  for (int i = 0; i < kTurns; ++i) {
    json::Object send = at;
    send["threadId"] = id;
    send["requestId"] = "s" + std::to_string(i);
    send["text"] = "STREAM turn " + std::to_string(i);
    auto sent = call(app, "send", send);
    if (!sent.ok()) {
      std::fprintf(stderr, "send %d: %s\n", i, sent.error().text().c_str());
      return 1;
    }
    std::string turn = json::str(&*sent, "turnId");
    for (auto deadline = Clock::now() + 60s;;) {
      auto r = call(app, "thread", read);
      if (r.ok() && json::str(&*r, "turnId") == turn && json::str(&*r, "status") != "running") break;
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "turn %d did not end\n", i);
        return 1;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::printf("thread of %d turns ready\n", kTurns);
  std::fflush(stdout);
  // A fresh background, whose engine does not own the thread it ran: its
  // reads go to Codex like the anchor's.
  {
    auto c = sys::LocalConn::Dial(app.pipe, kDialLimit);
    if (!c.ok()) return 1;
    auto w = sys::WatchedProcess::Open(serverPID(**c));
    auto bye = exchange(std::move(*c), "shutdown", nullptr, 5000ms);
    if (!bye.ok() || !bye->error.empty() || !w.ok() || !(*w)->WaitExit(app.pipe, 15s).ok()) {
      std::fprintf(stderr, "the background did not stop\n");
      return 1;
    }
  }

  // Found through ZARN_CODEX_PATH, as the background finds it.
  auto engine = session::NewWithCodex(tmp.Sub("engine"), "", "");
  if (!engine.ok()) {
    std::fprintf(stderr, "engine: %s\n", engine.error().text().c_str());
    return 1;
  }
  base::Context bg = base::Context::Background();
  auto direct = [&](const char* op, const json::Object& params) {
    auto [ctx, cancel] = base::WithTimeout(bg, 30s);
    auto r = (*engine)->Call(ctx, op, params);
    cancel();
    if (!r.ok()) std::fprintf(stderr, "engine %s: %s\n", op, r.error().text().c_str());
    return r.ok();
  };
  auto piped = [&](const char* op, const json::Object& params) {
    auto r = call(app, op, params);
    if (!r.ok()) std::fprintf(stderr, "pipe %s: %s\n", op, r.error().text().c_str());
    return r.ok();
  };

  struct Op {
    const char* name;
    json::Object params;
  } ops[] = {{"thread", read}, {"status", {}}};
  for (const Op& op : ops) {
    // Warm both sides: Codex started, the pages of the thread in the OS cache.
    for (int i = 0; i < 3; ++i) {
      if (!direct(op.name, op.params) || !piped(op.name, op.params)) {
        std::fprintf(stderr, "%s failed\n", op.name);
        return 1;
      }
    }
    std::vector<double> viaPipe, viaEngine;
    for (int i = 0; i < rounds; ++i) {
      // Alternating which side goes first keeps Codex's own warm-up out of
      // the comparison.
      for (int side = 0; side < 2; ++side) {
        bool pipeNow = (side == 0) == (i % 2 == 0);
        auto t0 = Clock::now();
        if (pipeNow) {
          piped(op.name, op.params);
          viaPipe.push_back(ms(Clock::now() - t0));
        } else {
          direct(op.name, op.params);
          viaEngine.push_back(ms(Clock::now() - t0));
        }
      }
    }
    print(op.name, viaPipe, viaEngine);
  }
  // What the pipe itself costs: "ping" never reaches the agent.
  std::vector<double> pings;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    piped("ping", {});
    pings.push_back(ms(Clock::now() - t0));
  }
  Stats p = StatsOf(pings);
  std::printf("ping     pipe    min %8.3f  median %8.3f  max %8.3f ms   (the pipe alone)\n", p.min, p.median, p.max);
  (*engine)->Close();

  // The idle background: agent started, engine connected to Codex (the
  // status above), no window, no remote link.
  auto c = connectAgent(app);
  if (!c.ok()) return 1;
  uint32_t pid = serverPID(**c);
  c->reset();
  if (idleSeconds > 0) {
    std::this_thread::sleep_for(5s);  // let the last calls settle
    auto [cpu0, rss0] = usage(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    auto [cpu1, rss1] = usage(pid);
    std::printf("idle     %d s: CPU %.4f %% of one core (target < 0.1 %%), resident %.1f MB (target < 40 MB)\n",
                idleSeconds, 100.0 * (cpu1 - cpu0) / idleSeconds, rss1 / 1024.0);
  }
  return 0;
}

}  // namespace
}  // namespace zarn::desktop

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  int idle = argc > 2 ? std::atoi(argv[2]) : 60;
  return zarn::desktop::run(rounds, idle);
}
