/*
 * Exercises the confined folder calls and the link-free walk on a real tree of folders, files,
 * links and a FIFO. SetUp builds that tree anew in a temporary folder for each test, so one test's
 * changes do not reach another. Failures are checked by errno where the cause matters, which
 * separates a refused link from a missing entry or a malformed name.
 */
#include "core/sys/confined.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

namespace fs = std::filesystem;
using Kind = FileInfo::Kind;

// root/
//   home/            the confined root
//     locks/         folder, holds empty.lock, data.lock, fifo.lock
//     linkdir -> locks
//     linkfile -> locks/empty.lock
//     out -> ../outside
//   outside/secret
class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself lie behind a link; without the canonical form the walk tests
    // could stop there, before reaching the tree.
    root_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(At("home/locks"));
    fs::create_directories(At("outside"));
    zarn::testing::WriteFile(At("home/locks/empty.lock"), "");
    zarn::testing::WriteFile(At("home/locks/data.lock"), "x");
    zarn::testing::WriteFile(At("outside/secret"), "s");
    // Nothing ever writes to this FIFO, so a blocking read-only open of it would hang the test.
    ASSERT_EQ(::mkfifo(At("home/locks/fifo.lock").c_str(), 0600), 0);
    fs::create_directory_symlink(At("home/locks"), At("home/linkdir"));
    fs::create_symlink(At("home/locks/empty.lock"), At("home/linkfile"));
    // The relative target is resolved from home/, so this link leads out of the confined root.
    fs::create_directory_symlink("../outside", At("home/out"));
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  zarn::testing::TempDir tmp_;
  std::string root_;
};

TEST_F(Confined, ExaminesWithoutFollowingLinks) {
  auto home = ConfinedDir::Open(At("home"));
  ASSERT_TRUE(home.ok()) << home.error().text();
  // An empty kind means that Examine succeeds but returns no value.
  struct Case {
    const char* name;
    std::optional<Kind> kind;
  } cases[] = {
      {"locks", Kind::kDirectory}, {"linkdir", Kind::kLink}, {"linkfile", Kind::kLink},
      {"out", Kind::kLink},        {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    auto st = home->Examine(c.name);
    ASSERT_TRUE(st.ok()) << c.name;
    ASSERT_EQ(st->has_value(), c.kind.has_value()) << c.name;
    if (c.kind) {
      EXPECT_EQ((*st)->kind, *c.kind) << c.name;
    }
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL inside "a\0b", where a plain C string would end at it.
  // "locks/empty.lock" does exist, so its refusal comes from the slash and not from a missing
  // file.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "locks/empty.lock"sv, "a\0b"sv}) {
    auto st = home->Examine(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(ErrnoOf(st.error()), EINVAL);
  }
}

TEST_F(Confined, OpensOnlyPlainEntriesBelowTheRoot) {
  auto home = ConfinedDir::Open(At("home"));
  ASSERT_TRUE(home.ok());
  auto locks = home->OpenDir("locks");
  ASSERT_TRUE(locks.ok()) << locks.error().text();

  // linkdir leads to a folder inside the root, so ELOOP shows that a link is refused for being
  // one, not just for leading outside.
  auto linked = home->OpenDir("linkdir");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(ErrnoOf(linked.error()), ELOOP);
  auto out = home->OpenDir("out");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(ErrnoOf(out.error()), ELOOP);
  auto viaLink = home->OpenRead("linkfile");
  ASSERT_FALSE(viaLink.ok());
  EXPECT_EQ(ErrnoOf(viaLink.error()), ELOOP);
  EXPECT_FALSE(home->OpenDir("missing").ok());
  EXPECT_EQ(ErrnoOf(home->OpenDir("missing").error()), ENOENT);

  auto file = locks->OpenRead("empty.lock");
  ASSERT_TRUE(file.ok()) << file.error().text();
  auto info = Inspect(file->get());
  ASSERT_TRUE(info.ok());
  auto examined = locks->Examine("empty.lock");
  ASSERT_TRUE(examined.ok() && examined->has_value());
  // Looking at the open descriptor and looking up the name must give the same device and inode.
  EXPECT_TRUE(info->sameFile(**examined));
  EXPECT_EQ(info->kind, Kind::kRegular);
  EXPECT_EQ(info->size, 0u);
  auto data = locks->Examine("data.lock");
  EXPECT_FALSE(info->sameFile(**data));
  EXPECT_EQ((*data)->size, 1u);

  // A FIFO opens at once (no writer needed) and reads as a FIFO.
  auto fifo = locks->OpenRead("fifo.lock");
  ASSERT_TRUE(fifo.ok()) << fifo.error().text();
  // InfoOf has no kind of its own for a FIFO.
  EXPECT_EQ(Inspect(fifo->get())->kind, Kind::kOther);
}

TEST_F(Confined, ARootReachedThroughALinkIsTheCallersChoice) {
  // Only the root is reached through the link; empty.lock is then a plain entry directly below it.
  auto viaLink = ConfinedDir::Open(At("home/linkdir"));
  ASSERT_TRUE(viaLink.ok());
  EXPECT_TRUE(viaLink->OpenRead("empty.lock").ok());
  // A regular file cannot be a root, since Open asks for a directory.
  EXPECT_FALSE(ConfinedDir::Open(At("home/locks/empty.lock")).ok());
  EXPECT_FALSE(ConfinedDir::Open(At("nothing")).ok());
  EXPECT_FALSE(ConfinedDir::Open("").ok());
}

TEST_F(Confined, WalkStopsAtTheFirstMissingLinkOrNonFolder) {
  fs::create_directories(At("home/locks/deep"));
  using Stop = Walk::Stop;
  // An absolute canonical path has as many elements as slashes: "/tmp/abc" has 2. Walk().found
  // adds 0.
  const size_t base = Walk().found + std::count(root_.begin(), root_.end(), '/');
  struct Case {
    std::string path;
    Stop stop;
    size_t found;  // relative to the elements of root_
    bool lastIsFolder;
  } cases[] = {
      {At("home/locks/deep"), Stop::kEnd, 3, true},
      {At("home/locks/empty.lock"), Stop::kEnd, 3, false},
      {At("home/locks/nothing/more"), Stop::kMissing, 2, false},
      {At("home/linkdir/deep"), Stop::kLink, 1, false},
      {At("home/linkfile"), Stop::kLink, 1, false},
      {At("home/locks/empty.lock/x"), Stop::kNotFolder, 2, false},
  };
  // With root_ "/tmp/abc", "home/locks/nothing/more" passes tmp, abc, home and locks, so found is
  // 2 + 2 = 4. A walk that ends with kEnd counts the last element too, hence 3 for
  // "home/locks/deep".
  for (const Case& c : cases) {
    Walk w = WalkWithoutLinks(c.path);
    EXPECT_EQ(w.stop, c.stop) << c.path;
    EXPECT_EQ(w.found, base + c.found) << c.path;
    EXPECT_EQ(w.lastIsFolder, c.lastIsFolder) << c.path;
  }
  Walk top = WalkWithoutLinks("/");
  // "/" has no elements to examine, yet counts as a finished walk that ends on a folder.
  EXPECT_EQ(top.stop, Stop::kEnd);
  EXPECT_TRUE(top.lastIsFolder);
  // These fail on their form alone, before any element is looked up, so it does not matter whether
  // such entries exist.
  for (const char* bad : {"", "relative/path", "/a//b", "/a/../b", "/a/"}) {
    EXPECT_EQ(WalkWithoutLinks(bad).stop, Stop::kFailed) << bad;
  }
}

}  // namespace
}  // namespace zarn::sys
