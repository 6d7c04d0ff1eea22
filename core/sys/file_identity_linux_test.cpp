/*
 * Checks that an identity stays with a folder through a rename, differs for a new folder at the
 * old path, and is refused with the right errno for unsuitable paths. Those tests use real folders
 * in a temporary directory. The last one fills a statx record by hand, so the choice between birth
 * and change time is exercised on any file system.
 */
#include "core/sys/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/internal/file_identity_linux.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

TEST(FileIdentity, FollowsTheFolderNotThePath) {
  zarn::testing::TempDir tmp;
  const std::string a = tmp.Sub("a"), b = tmp.Sub("b");
  ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
  auto first = FolderIdentity(a);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->folder);
  auto again = FolderIdentity(a);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  // Opened for reading here, while FolderIdentity uses O_PATH: the way of opening must not affect
  // the identity.
  Fd fd(::open(a.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto byFd = IdentityOf(fd.get());
  ASSERT_TRUE(byFd.ok());
  EXPECT_EQ(*byFd, *first);

  // Moved, it is still the same folder.
  ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
  auto moved = FolderIdentity(b);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, *first);
}

TEST(FileIdentity, AFolderMadeAgainAtThePathIsAnotherOneEvenWithTheSameInode) {
  zarn::testing::TempDir tmp;
  const std::string p = tmp.Sub("proj");
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
  auto before = FolderIdentity(p);
  ASSERT_TRUE(before.ok());
  bool reused = false;
  // Reuse is up to the file system, so the folder is remade up to 20 times, stopping at the first
  // repeated inode. The identities must differ in every round, reused or not.
  for (int i = 0; i < 20 && !reused; ++i) {
    ASSERT_EQ(::rmdir(p.c_str()), 0);
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    auto after = FolderIdentity(p);
    ASSERT_TRUE(after.ok());
    EXPECT_NE(*after, *before);
    reused = after->volume == before->volume && after->index == before->index;
    // Volume, index and the folder flag are now equal, so the time alone tells the two apart.
    if (reused) {
      EXPECT_NE(after->createdNs, before->createdNs);
    }
  }
  // ext4 and tmpfs hand the freed inode straight back; a file system that
  // never does cannot show the case that matters.
  if (!reused) GTEST_SKIP() << "the inode number was never reused";
}

TEST(FileIdentity, RefusesWhatIsNoFolderOrNoPath) {
  zarn::testing::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Sub("dir").c_str(), 0700), 0);
  zarn::testing::WriteFile(tmp.Sub("file"), "x");
  ASSERT_EQ(::symlink(tmp.Sub("dir").c_str(), tmp.Sub("link").c_str()), 0);
  struct Case {
    std::string path;
    // More than one code may be acceptable, as for a link opened with both O_DIRECTORY and
    // O_NOFOLLOW.
    std::vector<int> errnos;
  };
  // The last path is given its length of 6, because a plain literal would end at the NUL and name
  // /tmp, a valid folder.
  const Case cases[] = {
      {tmp.Sub("missing"), {ENOENT}},
      {tmp.Sub("file"), {ENOTDIR}},
      {tmp.Sub("link"), {ELOOP, ENOTDIR}},
      {"relative/dir", {EINVAL}},
      {std::string("/tmp\0x", 6), {EINVAL}},
  };
  for (const Case& c : cases) {
    auto id = FolderIdentity(c.path);
    ASSERT_FALSE(id.ok()) << c.path;
    int e = ErrnoOf(id.error());
    EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), e), c.errnos.end()) << c.path << ": " << e;
  }
}

TEST(FileIdentity, TakesTheChangeTimeOnlyWhereNoBirthTimeIsKept) {
  struct statx stx {};
  stx.stx_mask = internal::kIdentityMask;
  stx.stx_mode = S_IFDIR | 0700;
  stx.stx_dev_major = 8;
  stx.stx_dev_minor = 1;
  stx.stx_ino = 42;
  stx.stx_btime = {1'700'000'000, 5, 0};
  stx.stx_ctime = {1'800'000'000, 7, 0};
  FileIdentity born = internal::IdentityFromStatx(stx);
  // 1,700,000,000 seconds times 10^9, plus 5 nanoseconds.
  EXPECT_EQ(born.createdNs, 1'700'000'000'000'000'005);
  EXPECT_EQ(born.index, 42u);
  EXPECT_TRUE(born.folder);

  // The birth time stays filled in: the mask decides, not the value.
  stx.stx_mask &= ~STATX_BTIME;
  FileIdentity changed = internal::IdentityFromStatx(stx);
  EXPECT_EQ(changed.createdNs, 1'800'000'000'000'000'007);
  EXPECT_EQ(changed.volume, born.volume);
  EXPECT_NE(changed, born);
}

}  // namespace
}  // namespace zarn::sys
