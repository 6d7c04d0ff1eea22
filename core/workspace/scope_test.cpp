/*
 * Checks the path rules in two layers: safePath on bare strings, then scopedFile and changeTime on
 * real entries in a temporary folder. The second layer builds links, nested repositories and a
 * fifo first, then asks about paths through them. In its table, inScope and info are separate,
 * because a missing file is in scope yet has no info.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/sys/files.h"
#include "core/workspace/repository.h"
#include "tests/support/test_support.h"

namespace zarn::workspace {
namespace {

// The accepted rows mark the near misses: names that merely begin with ".git" pass, and so do
// inner blanks and non-ASCII names. Device names such as "NUL.txt" are refused here as well,
// although they are ordinary names on POSIX systems.
TEST(SafePath, KeepsToPlainRelativeNamesOnBothPlatforms) {
  const struct {
    std::string in;
    bool want;
  } cases[] = {
      {"src/main.cpp", true},
      {"a", true},
      {"docs/read me.md", true},
      {"中文/文件.txt", true},
      {".github/workflows/ci.yml", true},
      {"a/.gitignore", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/../b", false},
      {"a/./b", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a\\b", false},
      {"a:b", false},
      {"c:/x", false},
      {std::string("a\0b", 3), false},
      {".git", false},
      {"sub/.GIT/config", false},
      {"a./b", false},
      {"a/b.", false},
      {"a /b", false},
      {"a/b ", false},
      {"NUL.txt", false},
      {"src/con", false},
      {"com1.log", false},
      {"lpt\u00b2/x", false},
      {"bad\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safePath(c.in), c.want) << c.in;
}

TEST(ScopedFile, AcceptsRegularFilesAndMissingOnesOnlyWithoutLinksOrNestedRepositories) {
  zarn::testing::TempDir dir;
  auto mk = [&](const std::string& rel) { ASSERT_TRUE(sys::MakeDirs(dir.Sub(rel), 0755).ok()); };
  mk("src");
  zarn::testing::WriteFile(dir.Sub("src/a.txt"), "hello");
  mk("real");
  zarn::testing::WriteFile(dir.Sub("real/b.txt"), "b");
  // The target holds b.txt, so a walk that followed the link would find a regular file and wrongly
  // accept "alias/b.txt".
  ASSERT_EQ(::symlink("real", dir.Sub("alias").c_str()), 0);
  ASSERT_EQ(::symlink("src/a.txt", dir.Sub("link.txt").c_str()), 0);
  mk("nested/.git");
  zarn::testing::WriteFile(dir.Sub("nested/c.txt"), "c");
  mk("worktree");
  // Git writes such a file in linked worktrees and submodules. Its presence alone must refuse the
  // folder; the text is not read.
  zarn::testing::WriteFile(dir.Sub("worktree/.git"), "gitdir: elsewhere\n");
  zarn::testing::WriteFile(dir.Sub("worktree/d.txt"), "d");
  mk("deep/er");
  // Following this link would report that nothing is there, so the case passes only if ".git" is
  // inspected as a link.
  ASSERT_EQ(::symlink("nowhere", dir.Sub("deep/er/.git").c_str()), 0);
  zarn::testing::WriteFile(dir.Sub("deep/er/e.txt"), "e");
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);

  const struct {
    const char* path;
    bool inScope;
    bool info;
  } cases[] = {
      {"src/a.txt", true, true},
      {"src/gone.txt", true, false},      // a deleted file
      {"gone/dir/x.txt", true, false},    // under a deleted folder
      {"alias/b.txt", false, false},      // a linked folder on the way
      {"link.txt", false, false},         // the link itself
      {"nested/c.txt", false, false},     // a folder holding .git
      {"worktree/d.txt", false, false},   // .git as a file
      {"deep/er/e.txt", false, false},    // .git as a dangling link
      {"src", false, false},              // only folders
      {"src/a.txt/x", false, false},      // a file on the way
      {"fifo", false, false},             // not a regular file
      {"src/../src/a.txt", false, false}, // not a safe path
  };
  for (const auto& c : cases) {
    ScopedFile got = scopedFile(dir.path(), c.path);
    EXPECT_EQ(got.inScope, c.inScope) << c.path;
    EXPECT_EQ(got.info.has_value(), c.info) << c.path;
  }
  ScopedFile a = scopedFile(dir.path(), "src/a.txt");
  ASSERT_TRUE(a.info);
  // "hello" is written without a line end, hence 5 bytes.
  EXPECT_EQ(a.info->size, 5);
  EXPECT_TRUE(S_ISREG(a.info->mode));
}

TEST(ChangeTime, IsZeroWhenTheEntryCannotBeRead) {
  zarn::testing::TempDir dir;
  zarn::testing::WriteFile(dir.Sub("f"), "x");
  EXPECT_GT(changeTime(dir.Sub("f")), 0);
  EXPECT_EQ(changeTime(dir.Sub("missing")), 0);
  // An empty path fails like a missing entry and gives 0, not an error.
  EXPECT_EQ(changeTime(""), 0);
}

}  // namespace
}  // namespace zarn::workspace
