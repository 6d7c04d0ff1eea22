/*
 * Both tests build a temporary folder with std::filesystem, act on it through a ConfinedDir, then
 * check the result by plain path or by error code. The first covers exclusive creation, the second
 * the life of a name from link to listing. The steps of the second depend on each other, so their
 * order matters.
 */
#include "core/sys/confined_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

namespace fs = std::filesystem;
using zarn::testing::ReadFile;
using zarn::testing::WriteFile;

TEST(ConfinedOps, CreatesOnlyNewNamesAndNeverThroughALink) {
  zarn::testing::TempDir tmp;
  fs::create_directories(tmp.Sub("dir"));
  WriteFile(tmp.Sub("outside"), "keep");
  fs::create_symlink(tmp.Sub("outside"), tmp.Sub("dir/link"));
  // Plain O_CREAT would follow this link and create "missing" outside the folder; the check after
  // the loop shows that it did not.
  fs::create_symlink(tmp.Sub("missing"), tmp.Sub("dir/dangling"));
  WriteFile(tmp.Sub("dir/taken"), "x");
  auto dir = ConfinedDir::Open(tmp.Sub("dir"));
  ASSERT_TRUE(dir.ok());

  struct Case {
    const char* name;
    int err;
  };
  // Taken names, links included, give EEXIST; names that are not one plain element give EINVAL
  // before the file system is asked.
  for (const Case& c : {Case{"taken", EEXIST}, Case{"link", EEXIST}, Case{"dangling", EEXIST}, Case{"..", EINVAL},
                        Case{"a/b", EINVAL}, Case{"", EINVAL}}) {
    auto fd = CreateExclusive(*dir, c.name, O_WRONLY, 0600);
    ASSERT_FALSE(fd.ok()) << c.name;
    EXPECT_EQ(ErrnoOf(fd.error()), c.err) << c.name;
  }
  EXPECT_FALSE(fs::exists(tmp.Sub("missing")));
  EXPECT_EQ(ReadFile(tmp.Sub("outside")), "keep");

  auto fd = CreateExclusive(*dir, "new", O_RDWR, 0644);
  ASSERT_TRUE(fd.ok());
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ConfinedOps, LinksRenamesRemovesAndLists) {
  zarn::testing::TempDir tmp;
  fs::create_directories(tmp.Sub("dir"));
  WriteFile(tmp.Sub("dir/a"), "A");
  WriteFile(tmp.Sub("dir/old"), "old");
  auto dir = ConfinedDir::Open(tmp.Sub("dir"));
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(LinkName(*dir, "a", "b").ok());
  EXPECT_EQ(ErrnoOf(LinkName(*dir, "a", "b").error()), EEXIST);
  // "b" is a second name of "a", so "old" now reads "A", and still does once "a" is removed.
  ASSERT_TRUE(RenameName(*dir, "b", "old").ok());  // replaces
  EXPECT_EQ(ReadFile(tmp.Sub("dir/old")), "A");
  ASSERT_TRUE(RemoveName(*dir, "a").ok());
  EXPECT_EQ(ErrnoOf(RemoveName(*dir, "a").error()), ENOENT);
  // This path leads to a file that exists, so EINVAL shows that the name itself was refused.
  EXPECT_EQ(ErrnoOf(RemoveName(*dir, "../dir/old").error()), EINVAL);
  auto names = ListNames(*dir);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"old"});
  EXPECT_TRUE(SyncDir(*dir).ok());
}

}  // namespace
}  // namespace zarn::sys
