/*
 * Feeds hand-built NUL-separated status records to parseStatus and compares the resulting Snapshot
 * with literal expectations. The helpers compose the input text and flatten the parsed changes
 * into short strings, so one vector comparison covers path, status, staging and order. Each test
 * makes its own temporary folder, because the result depends on what is on disk under the root as
 * well as on the record text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sys/files.h"
#include "core/workspace/errors.h"
#include "core/workspace/internal/status.h"
#include "tests/support/test_support.h"

namespace zarn::workspace::internal {
namespace {

// Ends every record with a NUL, the last one included, so two results can be joined with + and
// still split correctly.
std::string Records(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) {
    out += r;
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> Listed(const Snapshot& snap) {
  std::vector<std::string> out;
  for (const Change& c : snap.files) out.push_back(c.path + " " + c.status + (c.staged ? " staged" : ""));
  return out;
}

constexpr const char* kHash = "ce013625030ba8dba906f756967f9e9ca394464a";

// Eight space-separated fields come before the path, so a path with spaces is whatever follows the
// eighth space. Both hash fields get the same value.
std::string Ordinary(const std::string& xy, const std::string& sub, const std::string& modes, const std::string& path) {
  return "1 " + xy + " " + sub + " " + modes + " " + kHash + " " + kHash + " " + path;
}

TEST(StatusParse, KeepsPlainFilesUnderThePrefixAndNothingElse) {
  zarn::testing::TempDir dir;  // empty: every path reads as deleted
  const std::string m = "100644 100644 100644";
  // Unmerged records carry four modes and three hashes, two fields more than ordinary ones; the
  // trailing space lets a path be appended directly.
  const std::string u = std::string("u UU N... 100644 100644 100644 100644 ") + kHash + " " + kHash + " " + kHash + " ";
  std::string out = Records({
      "# branch.oid 0123456789abcdef",
      "# branch.head main",
      "# branch.upstream origin/main",
      Ordinary("MM", "N...", m, "app/both.txt"),
      Ordinary(".M", "N...", m, "app/with  two spaces.txt"),
      Ordinary("D.", "N...", "100644 000000 000000", "app/gone.txt"),
      Ordinary(".M", "S.M.", "160000 160000 160000", "app/sub"),
      Ordinary(".T", "N...", "100644 100644 120000", "app/now-link"),
      Ordinary("A.", "N...", "000000 120000 120000", "app/link"),
      Ordinary("MMX", "N...", m, "app/three-letters"),
      "1 .M N... 100644 100644 100644 " + std::string(kHash) + " only-eight-fields",
      u + "app/conflict.txt",
      std::string("u UU N... 100644 100644 120000 100644 ") + kHash + " " + kHash + " " + kHash + " app/lc",
      "2 R. N... 100644 100644 100644 " + std::string(kHash) + " " + kHash + " R100 app/new",
      "app/old",
      "? app/new.txt",
      "? application/z.txt",
      "? other/y.txt",
      "! app/ignored.txt",
      "? app/bad/../x",
  });
  base::Result<Snapshot> snap = parseStatus(base::Context::Background(), dir.path(), "app/", out);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  // MM gives two entries, staged first, and paths lose the "app/" prefix. "application/z.txt"
  // shares only the letters "app", so it is dropped, as are the links, the submodule, the rename
  // with its separate old-path record, and the malformed records.
  EXPECT_EQ(Listed(*snap), (std::vector<std::string>{"both.txt M staged", "both.txt M", "with  two spaces.txt M",
                                                     "gone.txt D staged", "conflict.txt U", "new.txt ?"}));
  EXPECT_EQ(snap->branch, "main");
  EXPECT_EQ(snap->revision.size(), 32u);

  // What lies outside the project folder does not move the revision.
  auto outside = parseStatus(base::Context::Background(), dir.path(), "app/", out + Records({"? other/more.txt"}));
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(outside->revision, snap->revision);
  auto inside = parseStatus(base::Context::Background(), dir.path(), "app/", out + Records({"? app/more.txt"}));
  ASSERT_TRUE(inside.ok());
  EXPECT_NE(inside->revision, snap->revision);
}

// Sibling paths are interleaved with other folders, so a verdict reached for one folder must hold
// when that folder comes up again later.
TEST(StatusParse, FoldersSharedByManyPathsKeepTheirVerdict) {
  zarn::testing::TempDir dir;
  ASSERT_TRUE(sys::MakeDirs(dir.Sub("ok/deep"), 0755).ok());
  ASSERT_TRUE(sys::MakeDirs(dir.Sub("nest/.git"), 0755).ok());
  ASSERT_TRUE(sys::MakeDirs(dir.Sub("ok/inner/.git"), 0755).ok());
  zarn::testing::WriteFile(dir.Sub("ok/x.txt"), "x");
  zarn::testing::WriteFile(dir.Sub("ok/deep/z.txt"), "z");
  zarn::testing::WriteFile(dir.Sub("file"), "f");
  auto snap = parseStatus(base::Context::Background(), dir.path(), "",
                          Records({"? nest/a", "? ok/x.txt", "? nest/b", "? ok/y.txt", "? gone/a", "? ok/inner/c",
                                   "? gone/b/c", "? ok/deep/z.txt", "? ok/inner/d", "? file/e", "? file/f"}));
  ASSERT_TRUE(snap.ok());
  // Paths below a folder holding its own .git are dropped, even when its parent is accepted, as
  // with ok/inner. Paths below a regular file go too, while those in a missing folder stay, as
  // deletions would.
  EXPECT_EQ(Listed(*snap), (std::vector<std::string>{"ok/x.txt ?", "ok/y.txt ?", "gone/a ?", "gone/b/c ?",
                                                     "ok/deep/z.txt ?"}));
}

TEST(StatusParse, DetachedHeadShowsTheShortCommit) {
  zarn::testing::TempDir dir;
  auto snap = parseStatus(base::Context::Background(), dir.path(), "",
                          Records({"# branch.oid 0123456789abcdef", "# branch.head (detached)"}));
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->branch, "HEAD · 01234567");
}

TEST(StatusParse, EndsOnTooManyEntriesOrAnEndedContext) {
  zarn::testing::TempDir dir;
  std::string out;
  // The NUL needs the counted constructor: appending the literal "\0" would add nothing and run
  // the records together.
  for (size_t i = 0; i < kMaxEntries; ++i) out += "? f" + std::to_string(i) + std::string(1, '\0');
  auto full = parseStatus(base::Context::Background(), dir.path(), "", out);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->files.size(), kMaxEntries);
  // One record past the limit fails the whole parse instead of truncating the list, even though
  // this last record has no closing NUL.
  auto over = parseStatus(base::Context::Background(), dir.path(), "", out + "? one-more");
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(base::Is(over.error(), errChangesTooLarge));

  base::ScopedContext ctx(base::WithCancel(base::Context::Background()));
  ctx.Cancel();
  // The same input parsed successfully above, so only the cancelled context can cause this
  // failure.
  auto cancelled = parseStatus(ctx, dir.path(), "", out);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled));
}

}  // namespace
}  // namespace zarn::workspace::internal
