// Inspection without following links and link resolution on the shared
// interface: the same cases on Linux and under wine (links themselves are
// covered by the Linux tests: wine makes none).
#include "core/sys/link_stat.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sys/change_time.h"
#include "core/sys/fd.h"
#include "core/sys/path.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

TEST(LinkStatTest, KindsSizesTimesAndMissingEntries) {
  zarn::testing::TempDir tmp;
  std::filesystem::create_directories(tmp.Sub("dir"));
  zarn::testing::WriteFile(tmp.Sub("file"), "12345");

  auto file = InspectNoFollow(tmp.Sub("file"));
  ASSERT_TRUE(file.ok()) << file.error().text();
  ASSERT_TRUE(file->has_value());
  EXPECT_EQ((*file)->kind, LinkStat::Kind::kRegular);
  EXPECT_EQ((*file)->size, 5);
  EXPECT_EQ((*file)->mode & 0170000u, 0100000u);
  auto ct = ChangeTime(tmp.Sub("file"));
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ((*file)->changeTime, *ct);
  EXPECT_GT((*file)->modifiedNs, int64_t{1'500'000'000} * 1'000'000'000);  // after 2017

  auto dir = InspectNoFollow(tmp.Sub("dir"));
  ASSERT_TRUE(dir.ok() && dir->has_value());
  EXPECT_EQ((*dir)->kind, LinkStat::Kind::kDirectory);
  EXPECT_EQ((*dir)->mode & 0170000u, 0040000u);

  for (const std::string& missing : {tmp.Sub("none"), path::Join(tmp.Sub("none"), "deeper")}) {
    auto st = InspectNoFollow(missing);
    ASSERT_TRUE(st.ok()) << missing;
    EXPECT_FALSE(st->has_value()) << missing;
  }
  EXPECT_FALSE(InspectNoFollow("").ok());
}

TEST(LinkStatTest, ResolvesToTheRealPathOfWhatExists) {
  zarn::testing::TempDir tmp;
  std::filesystem::create_directories(tmp.Sub("a"));
  zarn::testing::WriteFile(path::Join(tmp.Sub("a"), "f"), "x");
  // The temporary folder itself may lie behind a link: compare with what it resolves to.
  auto base = ResolveLinks(tmp.path());
  ASSERT_TRUE(base.ok()) << base.error().text();
  auto f = ResolveLinks(path::Join(tmp.Sub("a"), "f"));
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(path::PathKey(*f), path::PathKey(path::Join(path::Join(*base, "a"), "f")));
  auto missing = ResolveLinks(tmp.Sub("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(KindOf(missing.error()), OsKind::kNotFound);
}

}  // namespace
}  // namespace zarn::sys
