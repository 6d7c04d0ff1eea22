// Status snapshots and open, against repositories that Debian's git makes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workspace/errors.h"
#include "core/workspace/internal/options.h"
#include "core/workspace/repository.h"
#include "core/workspace/testing/git_repo.h"

namespace zarn::workspace {
namespace {

using testing::GitRepo;
using Strings = std::vector<std::string>;

// Renders entries in snapshot order, so comparing the result also checks the order, including
// staged before unstaged for one path.
Strings Listed(const Snapshot& snap) {
  Strings out;
  for (const Change& c : snap.files) out.push_back(c.path + " " + c.status + (c.staged ? " staged" : ""));
  return out;
}

// Opens the repository anew on each call, so two snapshots in one test share nothing but the files
// on disk.
base::Result<Snapshot> StatusOf(const std::string& folder) {
  ZARN_ASSIGN_OR_RETURN(auto opened, open(base::Context::Background(), folder));
  return opened.first.status(base::Context::Background(), opened.second);
}

// Ends in a line break, so a case can append further commands directly.
constexpr const char* kCommitted = "git add -A && git commit -qm base\n";

// Entries are dropped at different stages here. The tracked link and the submodules go by the mode
// and submodule fields of their records, while the untracked link, the nested repository, the
// non-UTF-8 name and names ending in a dot or blank are refused by the path checks. Most such
// cases also change a plain file, to show that its neighbours are still listed.
TEST(Status, ListsWhatGitReportsForPlainFilesOnly) {
  const struct {
    const char* name;
    std::string script;
    Strings want;
  } cases[] = {
      {"staged and modified", std::string("echo a > f.txt\n") + kCommitted +
                                  "echo b > f.txt && git add f.txt && echo c > f.txt",
       {"f.txt M staged", "f.txt M"}},
      {"merge conflict",
       std::string("echo a > c.txt\n") + kCommitted +
           "git checkout -qb other && echo o > c.txt && git commit -qam o\n"
           "git checkout -q main && echo m > c.txt && git commit -qam m\n"
           "if git merge -q other; then exit 1; fi",
       {"c.txt U"}},
      {"untracked", "mkdir -p a/b && echo n > a/b/new.txt", {"a/b/new.txt ?"}},
      {"deleted", std::string("echo d > d.txt && echo s > s.txt\n") + kCommitted + "rm d.txt && git rm -q s.txt",
       {"d.txt D", "s.txt D staged"}},
      {"rename", std::string("echo r > old.txt\n") + kCommitted + "git mv old.txt new.txt",
       {"new.txt A staged", "old.txt D staged"}},
      {"binary", std::string("printf 'a\\000b' > b.bin\n") + kCommitted + "printf 'c\\000d' > b.bin", {"b.bin M"}},
      {"non-UTF-8 name", "echo x > \"$(printf 'bad\\377')\" && echo ok > ok.txt", {"ok.txt ?"}},
      {"symbolic link",
       std::string("echo t > t.txt && ln -s t.txt l\n") + kCommitted +
           "ln -sfn other l && ln -s t.txt untracked-link && echo more >> t.txt",
       {"t.txt M"}},
      {"submodule",
       std::string("mkdir sm && cd sm && git init -q -b main && echo s > s.txt && git add -A && git commit -qm s\n"
                   "cd .. && git add sm 2>/dev/null && git commit -qm sm\n"
                   "cd sm && echo t > s.txt && git commit -qam t && echo u > u.txt && cd ..\n"
                   "mkdir sm2 && cd sm2 && git init -q -b main && echo s > s.txt && git add -A && git commit -qm s\n"
                   "cd .. && git add sm2 2>/dev/null && echo n > n.txt"),
       {"n.txt ?"}},
      {"nested repository", "mkdir nest && cd nest && git init -q && echo x > f && cd .. && echo t > top.txt",
       {"top.txt ?"}},
      {"file under a folder holding .git",
       std::string("mkdir d && echo x > d/x.txt && echo y > y.txt\n") + kCommitted +
           "mkdir d/.git && echo z > d/x.txt && echo z > y.txt",
       {"y.txt M"}},
      {"element ending in a dot", "echo x > dot. && mkdir dir. && echo y > dir./f && echo z > 'sp ' && echo ok > ok",
       {"ok ?"}},
  };
  // Each case gets its own repository, so a conflict or nested repository left by one script
  // cannot reach the next.
  for (const auto& c : cases) {
    GitRepo repo;
    repo.Sh(c.script);
    auto snap = StatusOf(repo.path());
    ASSERT_TRUE(snap.ok()) << c.name << ": " << snap.error().text();
    EXPECT_EQ(Listed(*snap), c.want) << c.name;
    // The branch name is expected even where nothing has been committed yet, as in the untracked
    // case.
    EXPECT_EQ(snap->branch, "main") << c.name;
  }
}

TEST(Status, DetachedHeadGivesTheShortCommit) {
  GitRepo repo;
  repo.Sh(std::string("echo a > a\n") + kCommitted + "git checkout -q --detach");
  std::string head = repo.Sh("git rev-parse HEAD");
  auto snap = StatusOf(repo.path());
  ASSERT_TRUE(snap.ok());
  // Cutting the full object name to 8 characters mirrors kShortOid and also ignores whatever
  // follows the name in the command's output.
  EXPECT_EQ(snap->branch, "HEAD · " + head.substr(0, 8));
}

// Opens the same repository twice, once at a subfolder and once at its top, to show how the prefix
// limits the listing and shortens the paths.
TEST(Status, AFolderBelowTheTopListsOnlyItsOwnChanges) {
  GitRepo repo;
  repo.Sh("mkdir -p app/src other && echo a > app/src/a.txt && echo b > other/b.txt && echo t > top.txt");
  auto below = open(base::Context::Background(), repo.Sub("app"));
  ASSERT_TRUE(below.ok()) << below.error().text();
  EXPECT_EQ(below->second, "app/");
  EXPECT_EQ(below->first.folder, repo.Sub("app"));
  auto snap = below->first.status(base::Context::Background(), below->second);
  ASSERT_TRUE(snap.ok());
  // The path is relative to app, without the "app/" that git reports, and the files outside app
  // are gone.
  EXPECT_EQ(Listed(*snap), (Strings{"src/a.txt ?"}));

  // A trailing slash on the top folder must still give an empty prefix, not "/".
  auto top = open(base::Context::Background(), repo.path() + "/");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->second, "");
  auto all = StatusOf(repo.path());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Listed(*all), (Strings{"app/src/a.txt ?", "other/b.txt ?", "top.txt ?"}));
}

// Compares four snapshots in turn: unchanged, then after touching a listed file, then after
// touching an unlisted one. Only the second step may move the revision.
TEST(Status, TheRevisionMovesWithAnyChangeOfAListedFile) {
  GitRepo repo;
  repo.Sh(std::string("echo a > a.txt && echo b > b.txt\n") + kCommitted + "echo changed > a.txt");
  auto first = StatusOf(repo.path());
  ASSERT_TRUE(first.ok());
  auto again = StatusOf(repo.path());
  ASSERT_TRUE(again.ok());
  // Equal digests for an untouched tree are what make a revision usable for spotting changes
  // between two calls.
  EXPECT_EQ(again->revision, first->revision);
  // Same content, another time: only the file's facts changed.
  repo.Sh("touch -d '2001-02-03 04:05:06' a.txt");
  auto touched = StatusOf(repo.path());
  ASSERT_TRUE(touched.ok());
  // The listing must stay equal, so the new revision can come only from the file's times and not
  // from another entry or letter.
  EXPECT_EQ(Listed(*touched), Listed(*first));
  EXPECT_NE(touched->revision, first->revision);
  // A file that is not listed does not count.
  repo.Sh("touch -d '2001-02-03 04:05:06' b.txt");
  auto unlisted = StatusOf(repo.path());
  ASSERT_TRUE(unlisted.ok());
  // b.txt has the committed content, so git does not report it, and its new time never reaches the
  // digest.
  EXPECT_EQ(unlisted->revision, touched->revision);
}

TEST(Status, MoreThanTheEntryCapIsTooLarge) {
  GitRepo repo;
  // 100,001 untracked files in 101 folders.
  repo.Sh("for d in $(seq 0 100); do mkdir d$d; done\n"
          "for d in $(seq 0 99); do (cd d$d && seq 1 1000 | xargs touch); done\n"
          "touch d100/last");
  // 100 folders of 1,000 files plus d100/last make 100,001 entries, one over the cap. A record
  // such as "? d99/1000" takes at most 11 bytes with its NUL, about 1.1 MB in all, so the error
  // comes from the entry cap and not from the 16 MiB output cap, which reports the same sentinel.
  auto snap = StatusOf(repo.path());
  ASSERT_FALSE(snap.ok());
  EXPECT_TRUE(base::Is(snap.error(), errChangesTooLarge));
}

// Probes both sides of the cap with a single record of 8 bytes, "? a.txt" and its NUL. No branch
// headers are requested, so that record is the entire output.
TEST(Run, OutputOverTheCapKeepsTheFirstBytes) {
  GitRepo repo;
  repo.Sh("echo a > a.txt");
  auto opened = open(base::Context::Background(), repo.path());
  ASSERT_TRUE(opened.ok());
  std::string out;
  base::Status s = opened->first.run(base::Context::Background(), 7, {"status", "--porcelain=v2", "-z"}, out);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), errChangesTooLarge));
  EXPECT_EQ(out, "? a.txt");  // the first 7 of its 8 bytes
  out.clear();
  // Output exactly as long as the cap is no overflow, since the buffer refuses only what exceeds
  // the remaining room.
  EXPECT_TRUE(opened->first.run(base::Context::Background(), 8, {"status", "--porcelain=v2", "-z"}, out).ok());
  EXPECT_EQ(out, std::string("? a.txt\0", 8));
  // Git exits non-zero for an unknown command. With nothing over the cap, that must come out as
  // errGitUnavailable rather than errChangesTooLarge.
  EXPECT_TRUE(base::Is(opened->first.run(base::Context::Background(), 100, {"no-such-command"}, out).error(),
                       errGitUnavailable));
}

// Separates two kinds of refusal: a folder that is relative or does not exist is out of scope,
// while an existing folder where git finds no working tree gives errGitUnavailable.
TEST(Open, RefusesFoldersOutsideAnyTrustedRepository) {
  // An existing folder with no repository in it, so the refusal cannot be put down to a missing
  // path.
  GitRepo bare_folder(false);
  GitRepo repo;
  repo.Sh("echo a > a");
  const struct {
    const char* why;
    std::string folder;
    const base::Sentinel& err;
  } cases[] = {
      {"relative", "relative/folder", errOutOfScope},
      {"missing", repo.Sub("missing"), errOutOfScope},
      {"no repository", bare_folder.path(), errGitUnavailable},
      {"inside .git", repo.Sub(".git"), errGitUnavailable},
  };
  for (const auto& c : cases) {
    auto got = open(base::Context::Background(), c.folder);
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_TRUE(base::Is(got.error(), c.err)) << c.why << ": " << got.error().text();
  }
}

TEST(Open, RefusesARepositoryOwnedByAnotherUser) {
  // Only a privileged user may give files away, so the test skips itself for others.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the repository to another user";
  GitRepo repo;
  repo.Sh("echo a > a");
  // Opening succeeds first, which leaves the change of owner as the sole reason for the later
  // refusal.
  ASSERT_TRUE(open(base::Context::Background(), repo.path()).ok());
  repo.Sh("chown -R 65534:65534 .");
  auto got = open(base::Context::Background(), repo.path());
  ASSERT_FALSE(got.ok());
  // Git itself declines a repository that belongs to someone else, and open passes that on as
  // errGitUnavailable.
  EXPECT_TRUE(base::Is(got.error(), errGitUnavailable));
}

// The settings name b before a, and the options must follow that order rather than the alphabet.
// Command settings are emptied, but required becomes false, because git treats a required filter
// without a working command as an error. diff.a.textconv is no filter setting and gets no pair
// here.
TEST(Open, SwitchesOffEveryFilterSettingInListedOrder) {
  GitRepo repo;
  repo.Sh("git config filter.b.process 'x'\n"
          "git config filter.a.clean 'x'\n"
          "git config filter.a.smudge 'x'\n"
          "git config filter.a.required true\n"
          "git config diff.a.textconv 'x'");
  auto opened = open(base::Context::Background(), repo.path());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Strings want = internal::fixedOptions();
  for (const char* pair : {"filter.b.process=", "filter.a.clean=", "filter.a.smudge=", "filter.a.required=false"}) {
    want.push_back("-c");
    want.push_back(pair);
  }
  // Compares the entire list, so a missing, extra or reordered option fails, as does a pair placed
  // before the fixed options.
  EXPECT_EQ(opened->first.options, want);
}

// A filter name becomes part of a "-c" option, and one with a line break must refuse the whole
// repository instead of being skipped.
TEST(Open, AFilterNameWithALineBreakRefusesTheRepository) {
  const struct {
    const char* why;
    const char* section;
  } cases[] = {
      {"carriage return", "[filter \"a\\rb\"]"},
      // git itself cannot read this one back: its config parse fails.
      {"line feed", "[filter \"a\\nb\"]"},
  };
  for (const auto& c : cases) {
    GitRepo repo;
    // The shell's printf turns \r and \n into real control characters inside the section name. The
    // clean line gives the section a filter setting to list, and ">>" keeps the rest of the
    // configuration intact.
    repo.Sh(std::string("printf '") + c.section + "\\n\\tclean = cat\\n' >> .git/config");
    auto got = open(base::Context::Background(), repo.path());
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_TRUE(base::Is(got.error(), errGitUnavailable)) << c.why;
  }
}

}  // namespace
}  // namespace zarn::workspace
