/*
 * Checks link inspection, change times and link resolution against real entries in a temporary
 * folder. Expected values come from separate stat and ChangeTime calls, so the unit conversions
 * are tested and not merely repeated.
 */
#include "core/sys/link_stat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/sys/change_time.h"
#include "core/sys/fd.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

using Kind = LinkStat::Kind;

TEST(LinkStat, SeesEntriesWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("file"), "12345");
  // Set explicitly because the umask decides the mode of a newly written file, and the exact bits
  // are compared below.
  ASSERT_EQ(::chmod(dir.Sub("file").c_str(), 0640), 0);
  ASSERT_EQ(::mkdir(dir.Sub("folder").c_str(), 0700), 0);
  // The target is relative to the link's own folder, so it names the file next to it.
  ASSERT_EQ(::symlink("file", dir.Sub("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.Sub("dangling").c_str()), 0);

  const struct {
    const char* name;
    Kind kind;
  } cases[] = {{"file", Kind::kRegular}, {"folder", Kind::kDirectory}, {"link", Kind::kLink},
               {"dangling", Kind::kLink}};
  for (const auto& c : cases) {
    auto st = InspectNoFollow(dir.Sub(c.name));
    ASSERT_TRUE(st.ok()) << c.name;
    ASSERT_TRUE(st->has_value()) << c.name;
    EXPECT_EQ((*st)->kind, c.kind) << c.name;
  }
  // The file has not been touched since it was made, so both calls see the same times and can be
  // compared to the nanosecond.
  auto file = InspectNoFollow(dir.Sub("file"));
  struct stat want {};
  ASSERT_EQ(::stat(dir.Sub("file").c_str(), &want), 0);
  EXPECT_EQ((*file)->size, 5);
  EXPECT_EQ((*file)->mode, static_cast<uint32_t>(S_IFREG | 0640));
  EXPECT_EQ((*file)->modifiedNs, want.st_mtim.tv_sec * 1'000'000'000 + want.st_mtim.tv_nsec);
  auto change = ChangeTime(dir.Sub("file"));
  ASSERT_TRUE(change.ok());
  EXPECT_EQ((*file)->changeTime, *change);

  // A missing folder on the way gives ENOENT and counts as nothing there, while a regular file
  // used as a folder gives ENOTDIR and stays an error.
  auto missing = InspectNoFollow(dir.Sub("missing/below"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto under_file = InspectNoFollow(dir.Sub("file/below"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(ErrnoOf(under_file.error()), ENOTDIR);
}

TEST(LinkStat, ChangeTimeIsTheEntrysOwnInWindowsUnits) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("file"), "x");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("file").c_str(), &st), 0);
  auto t = ChangeTime(dir.Sub("file"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (st.st_ctim.tv_sec + kSecondsFrom1601To1970) * 10'000'000 + st.st_ctim.tv_nsec / 100);
  // A dangling link has a change time of its own: the link is not followed.
  ASSERT_EQ(::symlink("nowhere", dir.Sub("dangling").c_str()), 0);
  EXPECT_TRUE(ChangeTime(dir.Sub("dangling")).ok());
  EXPECT_FALSE(ChangeTime(dir.Sub("missing")).ok());
}

TEST(LinkStat, ResolveLinksGivesTheRealFolder) {
  testing::TempDir dir;
  // The temporary folder may itself lie behind a link, so its resolved form is the base of the
  // expected path.
  auto real_dir = ResolveLinks(dir.path());
  ASSERT_TRUE(real_dir.ok());
  ASSERT_EQ(::mkdir(dir.Sub("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", dir.Sub("alias").c_str()), 0);
  // The trailing slash must not survive: "alias/" becomes ".../real".
  auto r = ResolveLinks(dir.Sub("alias/"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, *real_dir + "/real");
  EXPECT_FALSE(ResolveLinks(dir.Sub("missing")).ok());
}

}  // namespace
}  // namespace zarn::sys
