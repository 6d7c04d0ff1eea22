// The confined folder operations on the shared interface: the same cases
// on Linux and under wine.
#include "core/sys/confined_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/sys/path.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

using zarn::testing::ReadFile;
using zarn::testing::WriteFile;

std::string ReadBack(NativeFile fd) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = ReadSome(fd, buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(ConfinedOpsTest, ExclusiveCreateWritesFlushesAndReadsBack) {
  zarn::testing::TempDir tmp;
  WriteFile(tmp.Sub("taken"), "keep");
  auto dir = ConfinedDir::Open(tmp.path());
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* name;
    OsKind kind;
  };
  for (const Case& c : {Case{"taken", OsKind::kExists}, Case{"..", OsKind::kInvalid}, Case{"a/b", OsKind::kInvalid},
                        Case{"", OsKind::kInvalid}}) {
    auto fd = CreateExclusive(*dir, c.name, Access::kWrite, 0600);
    ASSERT_FALSE(fd.ok()) << c.name;
    EXPECT_EQ(KindOf(fd.error()), c.kind) << c.name;
  }
  EXPECT_EQ(ReadFile(tmp.Sub("taken")), "keep");

  auto fd = CreateExclusive(*dir, "new", Access::kReadWrite, 0600);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  ASSERT_TRUE(WriteAll(fd->get(), "written").ok());
  ASSERT_TRUE(Sync(fd->get()).ok());
  ASSERT_TRUE(Rewind(fd->get()).ok());
  EXPECT_EQ(ReadBack(fd->get()), "written");
  ASSERT_TRUE(CloseChecked(*fd).ok());
  EXPECT_FALSE(*fd);

  // Write-only: the same bytes land, and nothing can be read through it.
  auto wo = CreateExclusive(*dir, "wo", Access::kWrite, 0600);
  ASSERT_TRUE(wo.ok()) << wo.error().text();
  ASSERT_TRUE(WriteAll(wo->get(), "w").ok());
  ASSERT_TRUE(Rewind(wo->get()).ok());
  char byte;
  EXPECT_FALSE(ReadSome(wo->get(), &byte, 1).ok());
  wo->reset();
  EXPECT_EQ(ReadFile(tmp.Sub("wo")), "w");
}

TEST(ConfinedOpsTest, LinksRenamesRemovesListsAndFlushes) {
  zarn::testing::TempDir tmp;
  WriteFile(tmp.Sub("a"), "A");
  WriteFile(tmp.Sub("old"), "old");
  auto dir = ConfinedDir::Open(tmp.path());
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(LinkName(*dir, "a", "b").ok());
  EXPECT_EQ(KindOf(LinkName(*dir, "a", "b").error()), OsKind::kExists);
  ASSERT_TRUE(RenameName(*dir, "b", "old").ok());  // replaces
  EXPECT_EQ(ReadFile(tmp.Sub("old")), "A");
  EXPECT_EQ(KindOf(RenameName(*dir, "gone", "x").error()), OsKind::kNotFound);
  EXPECT_EQ(KindOf(RenameName(*dir, "old", "..").error()), OsKind::kInvalid);
  ASSERT_TRUE(RemoveName(*dir, "a").ok());
  EXPECT_EQ(KindOf(RemoveName(*dir, "a").error()), OsKind::kNotFound);
  EXPECT_EQ(KindOf(RemoveName(*dir, "../old").error()), OsKind::kInvalid);

  std::filesystem::create_directories(tmp.Sub("sub"));
  WriteFile(path::Join(tmp.Sub("sub"), "inner"), "x");
  auto names = ListNames(*dir);
  ASSERT_TRUE(names.ok()) << names.error().text();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"old", "sub"}));
  auto sub = dir->OpenDir("sub");
  ASSERT_TRUE(sub.ok());
  auto inner = ListNames(*sub);
  ASSERT_TRUE(inner.ok()) << inner.error().text();
  EXPECT_EQ(*inner, std::vector<std::string>{"inner"});
  // A second listing starts over rather than where the first stopped.
  EXPECT_EQ(*ListNames(*sub), std::vector<std::string>{"inner"});
  auto synced = SyncDir(*dir);
  EXPECT_TRUE(synced.ok()) << synced.error().text();
}

}  // namespace
}  // namespace zarn::sys
