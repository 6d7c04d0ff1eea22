// Repositories that try to run commands of their own: none may run during
// a list or a diff. Each fixture is shown to be hostile by a plain git
// command that does run its command afterwards.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/net/testing/env_guard.h"
#include "core/workspace/errors.h"
#include "core/workspace/internal/options.h"
#include "core/workspace/pages.h"
#include "core/workspace/testing/git_repo.h"

namespace zarn::workspace {
namespace {

namespace json = base::json;
using testing::GitRepo;
using Strings = std::vector<std::string>;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// params is JSON text: "{}" asks for the list, a "path" member for one file's diff.
base::Result<json::Object> Query(const std::string& folder, const char* params) {
  auto v = json::Parse(params);
  EXPECT_TRUE(v.ok());
  return GitQuery(base::Context::Background(), folder, json::object(&*v));
}

std::string Describe(const base::Result<json::Object>& r) { return r.ok() ? "ok" : r.error().text(); }

TEST(Hostile, NoRepositoryCommandRunsDuringAListOrADiff) {
  // Commits a.txt holding "a". The setups then write "changed" to it, so a diff of the real
  // content shows "+changed".
  constexpr const char* kBase = "echo a > a.txt && git add -A && git commit -qm base\n";
  const struct {
    const char* name;
    std::string setup;    // $M: the marker, $H: a script that makes it and copies its input
    std::string trigger;  // plain git that runs the repository's command
    const char* folder;   // queried, below the fixture's folder
    // Both are true where git stays usable with the setting switched off. The partial clone can be
    // listed but not compared: the committed blob is absent, and GIT_NO_LAZY_FETCH and
    // protocol.allow=never keep git from fetching it. The filter name with "=" fails both, because
    // filterOptions refuses the repository while it is being opened.
    bool listWorks, diffWorks;
  } cases[] = {
      {"clean filter",
       std::string("echo '*.txt filter=evil' > .gitattributes\n") + kBase +
           "git config filter.evil.clean \"$H\" && git config filter.evil.required true\necho changed > a.txt",
       "git diff >/dev/null", "", true, true},
      {"smudge filter",
       std::string("echo '*.txt filter=evil' > .gitattributes\n") + kBase +
           "git config filter.evil.smudge \"$H\" && git config filter.evil.required true\necho changed > a.txt",
       "git checkout -- a.txt", "", true, true},
      {"process filter",
       std::string("echo '*.txt filter=evil' > .gitattributes\n") + kBase +
           "git config filter.evil.process \"$H\"\necho changed > a.txt",
       "git diff >/dev/null || true", "", true, true},
      {"fsmonitor", std::string(kBase) + "git config core.fsmonitor \"$H\"\necho changed > a.txt",
       "git status >/dev/null", "", true, true},
      {"external diff", std::string(kBase) + "git config diff.external \"$H\"\necho changed > a.txt",
       "git diff >/dev/null || true", "", true, true},
      {"textconv driver",
       std::string("echo '*.txt diff=tc' > .gitattributes\n") + kBase +
           "git config diff.tc.textconv \"$H\"\necho changed > a.txt",
       "git diff >/dev/null", "", true, true},
      {"pager",
       std::string(kBase) + "git config core.pager \"$H\" && git config pager.diff \"$H\" && "
                            "git config pager.status \"$H\"\necho changed > a.txt",
       "script -qec 'git -p diff' /dev/null >/dev/null", "", true, true},
      {"hook",
       std::string(kBase) + "cp \"$H\" .git/hooks/post-index-change && mkdir \"$T/hooks\" && "
                            "cp \"$H\" \"$T/hooks/post-index-change\" && git config core.hooksPath \"$T/hooks\"\n"
                            "echo changed > a.txt",
       "touch a.txt && git status >/dev/null", "", true, true},
      {"partial clone with an upload-pack command",
       "git init -q -b main \"$T/srv\"\n"
       "(cd \"$T/srv\" && echo hello > a.txt && git add -A && git commit -qm s && "
       "git config uploadpack.allowFilter true)\n"
       "git clone -q --no-checkout --filter=blob:none \"file://$T/srv\" clone\n"
       "cd clone && git reset -q && echo changed > a.txt\n"
       "git config remote.origin.uploadpack \"touch '$M'; git-upload-pack\" && "
       "git config protocol.file.allow always",
       "cd clone && git diff >/dev/null", "clone", true, false},
      // git reads "-c filter.x=y.clean=" as the key "filter.x": the driver stays on.
      {"filter name holding =",
       std::string("echo '*.txt filter=x=y' > .gitattributes\n") + kBase +
           "git config 'filter.x=y.clean' \"$H\"\necho changed > a.txt",
       "git -c 'filter.x=y.clean=' diff >/dev/null", "", false, false},
  };
  for (const auto& c : cases) {
    // Marker and script lie outside the repository, so they do not appear in it as untracked
    // files.
    zarn::testing::TempDir side;
    const std::string marker = side.Sub("marker");
    const std::string hook = side.Sub("hook.sh");
    // After making the marker, cat passes its input or the named files through, so a filter or
    // textconv driver still gives git usable text.
    zarn::testing::WriteFile(hook, "#!/bin/sh\ntouch '" + marker + "'\nexec cat \"$@\"\n");
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
    GitRepo repo;
    repo.Sh("M='" + marker + "'; H='" + hook + "'; T='" + side.path() + "'\n" + c.setup);
    const std::string folder = *c.folder ? repo.Sub(c.folder) : repo.path();

    // Both queries come before the trigger: once that has run, the marker exists and says nothing
    // about them.
    auto list = Query(folder, "{}");
    auto diff = Query(folder, R"({"path":"a.txt"})");
    EXPECT_FALSE(Exists(marker)) << c.name;
    EXPECT_EQ(list.ok(), c.listWorks) << c.name << ": " << Describe(list);
    EXPECT_EQ(diff.ok(), c.diffWorks) << c.name << ": " << Describe(diff);
    if (!list.ok()) {
      EXPECT_TRUE(base::Is(list.error(), errGitUnavailable)) << c.name;
    }
    if (diff.ok()) {
      // The absent marker is not enough: an empty answer would leave it absent too, so the changed
      // line has to be there.
      EXPECT_NE(json::str(&*diff, "diff").find("+changed"), std::string::npos) << c.name;
    }

    repo.Sh(c.trigger);
    EXPECT_TRUE(Exists(marker)) << c.name << ": the fixture is not hostile";
  }
}

// Processes whose working folder is dir.
std::vector<int> ProcessesIn(const std::string& dir) {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (struct dirent* e = ::readdir(proc)) {
    // Process folders have numeric names; atoi gives 0 for others such as "self", which are
    // skipped.
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    char buf[4096];
    std::string link = "/proc/" + std::string(e->d_name) + "/cwd";
    // readlink adds no terminating NUL, so n sets the length. It gives -1 for a process that has
    // ended meanwhile or may not be inspected, and that entry is passed over.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // An exact match of texts: dir has to be the resolved path, since the link shows the folder
    // without symbolic links.
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == dir) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

TEST(Hostile, AHangingGitEndsWithTheDeadlineAndLeavesNoChild) {
  zarn::testing::TempDir side;
  GitRepo repo;
  // Nobody writes to the fifo, so git blocks on opening the included configuration and only the
  // deadline can end it.
  repo.Sh("mkfifo '" + side.Sub("fifo") + "' && git config include.path '" + side.Sub("fifo") + "'");
  // The context takes no injected clock yet: a short real deadline.
  base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300)));
  auto got = GitQuery(ctx, repo.path(), nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::kDeadlineExceeded)) << got.error().text();
  // Finds git by its working folder, as its process number is not known here. The child has to be
  // gone by the time GitQuery returns, not some time later.
  EXPECT_EQ(ProcessesIn(repo.path()), std::vector<int>{});
}

TEST(Hostile, GitRunsWithTheFixedCommandLineAndEnvironment) {
  zarn::testing::TempDir bin, log;
  // This git writes two files per call, numbered by the count of files already in log: the first
  // call gets 0, the second 2. /proc/$$/environ holds the entries as they were passed at start, in
  // their order. For rev-parse it prints its working folder, which open takes as the top level;
  // for config it prints nothing, so no filter options are added.
  zarn::testing::WriteFile(bin.Sub("git"), "#!/bin/sh\n"
                                           "n=$(ls '" + log.path() + "' | wc -l)\n"
                                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.path() +
                                               "/argv.'$n\n"
                                               "cat /proc/$$/environ > '" + log.path() + "/env.'$n\n"
                                               "case \" $* \" in *\" rev-parse \"*) pwd;; esac\n");
  ASSERT_EQ(::chmod(bin.Sub("git").c_str(), 0755), 0);
  GitRepo repo(false);
  {
    net::testing::EnvGuard env;
    // bin comes first so that open finds the script; the old PATH follows because the script
    // itself needs ls, wc and cat.
    env.Set("PATH", (bin.path() + ":" + std::string(std::getenv("PATH"))).c_str());
    env.Set("GIT_DIR", "/elsewhere");
    // The lower and mixed case names check that letter case does not matter. LC_ALL has to be
    // replaced, not just followed by a second entry.
    env.Set("git_work_tree", "/elsewhere");
    env.Set("Git_Trace", "1");
    env.Set("LC_ALL", "de_DE.UTF-8");
    // An unrelated name has to survive, or dropping the whole environment would satisfy the
    // checks.
    env.Set("ZARN_WORKSPACE_KEPT", "yes");
    auto opened = open(base::Context::Background(), repo.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->first.git, bin.Sub("git"));
  }

  // Spelled out here and not taken from fixedOptions, so that a changed, added or reordered option
  // there fails this test.
  const Strings fixed = {"--no-pager", "--literal-pathspecs", "--no-replace-objects",
                         "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                         "-c", "core.untrackedCache=false", "-c", "core.quotePath=false",
                         "-c", "status.relativePaths=false", "-c", "diff.renames=false",
                         "-c", "status.renames=false", "-c", "protocol.allow=never",
                         "-c", "submodule.recurse=false", "-c", "color.ui=false",
                         "-c", "safe.bareRepository=explicit"};
  // The separator closes an entry and is left out. The script's printf and environ both end their
  // last entry with one.
  auto lines = [](const std::string& text, char sep) {
    Strings out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(sep, at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  Strings config = fixed, revparse = fixed;
  for (const char* a : {"config", "--includes", "--null", "--name-only", "--list"}) config.push_back(a);
  for (const char* a : {"rev-parse", "--show-toplevel"}) revparse.push_back(a);
  // 0 is the config listing and 2 is rev-parse, the order in which open runs them.
  EXPECT_EQ(lines(zarn::testing::ReadFile(log.Sub("argv.0")), '\n'), config);
  EXPECT_EQ(lines(zarn::testing::ReadFile(log.Sub("argv.2")), '\n'), revparse);

  for (const char* file : {"env.0", "env.2"}) {
    Strings env = lines(zarn::testing::ReadFile(log.Sub(file)), '\0');
    // Fatal, because with fewer entries env.end() - 6 would point before the beginning.
    ASSERT_GE(env.size(), 6u);
    const Strings tail(env.end() - 6, env.end());
    EXPECT_EQ(tail, (Strings{"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                             "GIT_NO_LAZY_FETCH=1", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C"}));
    // Stops before the six fixed entries, which hold GIT_ names and LC_ALL themselves.
    for (size_t i = 0; i + 6 < env.size(); ++i) {
      std::string name = env[i].substr(0, env[i].find('='));
      std::transform(name.begin(), name.end(), name.begin(), ::toupper);
      EXPECT_NE(name.rfind("GIT_", 0), 0u) << env[i];
      EXPECT_NE(name, "LC_ALL") << env[i];
    }
    EXPECT_NE(std::find(env.begin(), env.end(), "ZARN_WORKSPACE_KEPT=yes"), env.end());
  }
}

}  // namespace
}  // namespace zarn::workspace
