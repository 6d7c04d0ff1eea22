// Git change pages against the bare git commands they run, in one run:
// a list page (limit 100) of a working tree with 5,000 changed files in
// nested folders next to its three commands (config, rev-parse, status),
// and one piece of a paged 8 MiB diff next to its five (config, rev-parse,
// status, diff, status). The bare commands start through sys::Process with
// the same options and environment and read their whole output.
//
//   workspace_bench [runs]
//
// Prints min, median and max of each, and the ratio of the medians against
// its target: at most 1.5 for the list page, 1.25 for the diff piece.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "core/base/json.h"
#include "core/sys/process.h"
#include "core/sys/read_to_end.h"
#include "core/workspace/pages.h"
#include "core/workspace/repository.h"
#include "core/workspace/testing/git_repo.h"
#include "tests/support/test_support.h"

namespace zarn::workspace {
namespace {

namespace json = base::json;
using Clock = std::chrono::steady_clock;
using Commands = std::vector<std::vector<std::string>>;

bool Shell(const std::string& dir, const std::string& script) {
  auto [code, out] = testing::RunShell(dir, "set -e\n" + script, testing::FixtureEnvironment());
  if (code != 0) std::fprintf(stderr, "setup failed: %s\n%s\n", script.c_str(), out.c_str());
  return code == 0;
}

// The commands started bare: same executable, options, folder and environment.
bool RunBare(const Repository& repo, const Commands& commands) {
  for (const auto& args : commands) {
    sys::ProcessSpec spec;
    spec.path = repo.git;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), repo.options.begin(), repo.options.end());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = repo.folder;
    spec.env = repo.env;
    spec.pipe_stdin = false;
    auto p = sys::Process::Start(spec);
    if (!p.ok()) return false;
    sys::Fd out = (*p)->TakeStdout();
    size_t bytes = 0;
    base::Status s = sys::ReadToEnd(out.get(), base::Context::Background(), std::chrono::seconds(2),
                                    [&bytes](std::string_view c) {
                                      bytes += c.size();
                                      return base::Ok();
                                    });
    if (!s.ok() || (*p)->Wait() != 0) return false;
  }
  return true;
}


double Millis(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Alternates the two so that drift in the machine's load hits both alike.
bool Compare(const char* name, int runs, double target, const std::function<bool()>& ours,
             const std::function<bool()>& bare) {
  std::vector<double> a, b;
  for (int i = 0; i < runs + 1; ++i) {
    auto t0 = Clock::now();
    if (!ours()) return false;
    double ours_ms = Millis(t0);
    t0 = Clock::now();
    if (!bare()) return false;
    double bare_ms = Millis(t0);
    if (i == 0) continue;  // warm-up
    a.push_back(ours_ms);
    b.push_back(bare_ms);
  }
  bench::Stats fa = bench::StatsOf(a), fb = bench::StatsOf(b);
  std::printf("%-28s min %8.2f  median %8.2f  max %8.2f ms\n", name, fa.min, fa.median, fa.max);
  std::printf("%-28s min %8.2f  median %8.2f  max %8.2f ms\n", "  bare git commands", fb.min, fb.median, fb.max);
  std::printf("%-28s %.2f (target at most %.2f)\n\n", "  ratio of medians", fa.median / fb.median, target);
  return true;
}

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;

  zarn::testing::TempDir tmp;
  const std::string list_dir = tmp.Sub("list"), diff_dir = tmp.Sub("diff");
  // 5,000 files: 10 folders of 10 folders of 50 files, all modified.
  if (!Shell(tmp.path(), "git init -q -b main list && cd list\n"
                         "for a in $(seq 0 9); do for b in $(seq 0 9); do mkdir -p src$a/mod$b; "
                         "(cd src$a/mod$b && for f in $(seq 0 49); do echo base > file$f.txt; done); done; done\n"
                         "git add -A && git commit -qm base\n"
                         "for f in src*/mod*/file*.txt; do echo changed >> $f; done") ||
      !Shell(tmp.path(), "git init -q -b main diff && cd diff && echo base > big.txt && git add -A && "
                         "git commit -qm base\n"
                         "awk 'BEGIN { for (i = 0; i < 100000; i++) printf \"line %07d %s\\n\", i, "
                         "\"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456\" }' > big.txt")) {
    return 1;
  }

  const base::Context bg = base::Context::Background();
  const Commands head = {{"config", "--includes", "--null", "--name-only", "--list"}, {"rev-parse", "--show-toplevel"}};
  const std::vector<std::string> status = {"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all",
                                           "--no-renames", "--ignore-submodules=all", "--", "."};

  auto list_repo = open(bg, list_dir);
  if (!list_repo.ok()) return 1;
  Commands list_bare = head;
  list_bare.push_back(status);
  json::Object page_params{{"limit", 100}};
  auto check = GitQuery(bg, list_dir, &page_params);
  if (!check.ok() || json::number(&*check, "total") != 5000) {
    std::fprintf(stderr, "list page failed\n");
    return 1;
  }
  if (!Compare("list page (5,000 changes)", runs, 1.5,
               [&] { return GitQuery(bg, list_dir, &page_params).ok(); },
               [&] { return RunBare(list_repo->first, list_bare); })) {
    return 1;
  }

  auto diff_repo = open(bg, diff_dir);
  if (!diff_repo.ok()) return 1;
  json::Object list_params{{"limit", 200}};
  auto listed = GitQuery(bg, diff_dir, &list_params);
  if (!listed.ok()) return 1;
  const std::string version = json::str(&json::list(&*listed, "files").at(0), "version");
  // A piece from the middle of the diff.
  std::string cursor;
  for (int i = 0; i < 30; ++i) {
    json::Object p{{"path", "big.txt"}, {"version", version}};
    if (!cursor.empty()) p["diffCursor"] = cursor;
    auto piece = GitQuery(bg, diff_dir, &p);
    if (!piece.ok()) return 1;
    cursor = json::str(&*piece, "nextDiffCursor");
  }
  json::Object piece_params{{"path", "big.txt"}, {"version", version}, {"diffCursor", cursor}};
  Commands diff_bare = head;
  diff_bare.push_back(status);
  diff_bare.push_back({"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--no-color", "--relative",
                       "--ignore-submodules=all", "--src-prefix=a/", "--dst-prefix=b/", "--", "big.txt"});
  diff_bare.push_back(status);
  if (!Compare("diff piece (8 MiB diff)", runs, 1.25,
               [&] { return GitQuery(bg, diff_dir, &piece_params).ok(); },
               [&] { return RunBare(diff_repo->first, diff_bare); })) {
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace zarn::workspace

int main(int argc, char** argv) { return zarn::workspace::Main(argc, argv); }
