// The change pages against repositories that Debian's git makes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/workspace/errors.h"
#include "core/workspace/pages.h"
#include "core/workspace/testing/git_repo.h"

namespace zarn::workspace {
namespace {

namespace json = base::json;
using testing::GitRepo;
using Strings = std::vector<std::string>;

// The background context sets no deadline, which leaves the query's own as the limit. The clock
// decides updatedAt and cursor expiry.
base::Result<json::Object> Call(const std::string& folder, const json::Object& params, const base::Clock& clock) {
  return GitQuery(base::Context::Background(), folder, &params, clock);
}

base::Result<json::Object> Call(const std::string& folder, const json::Object& params) {
  return Call(folder, params, base::SystemClock());
}

// A helper that returns a value cannot use ASSERT, so a failure is recorded and an empty object
// lets the caller run on.
json::Object Must(base::Result<json::Object> r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : json::Object();
}

// One text per entry, such as "s.txt M staged", so that whole lists compare in one step. The
// suffix keeps the two sides of one path apart.
Strings Entries(const json::Object& reply) {
  Strings out;
  for (const json::Value& f : json::list(&reply, "files")) {
    out.push_back(json::str(&f, "path") + " " + json::str(&f, "status") + (json::flag(&f, "staged") ? " staged" : ""));
  }
  return out;
}

// Reads the part before the first dot of "offset.expiry.signature". The cursor must not be empty,
// since stoll throws when it finds no digits.
int64_t CursorOffset(const std::string& cursor) { return std::stoll(cursor.substr(0, cursor.find('.'))); }

// Every page of a list of this size, joined.
Strings PageThrough(const std::string& folder, int64_t limit, size_t total) {
  Strings joined;
  std::string cursor;
  // The bound turns a cursor chain that never ends into a failure instead of a hang.
  for (int pages = 0; pages < 1000; ++pages) {
    json::Object params{{"limit", limit}};
    if (!cursor.empty()) params["cursor"] = cursor;
    json::Object page = Must(Call(folder, params));
    Strings got = Entries(page);
    EXPECT_LE(got.size(), static_cast<size_t>(limit));
    EXPECT_EQ(json::number(&page, "total"), static_cast<int64_t>(total));
    // A SHA-256 code has 32 bytes, which unpadded base64url writes as 43 characters.
    for (const json::Value& f : json::list(&page, "files")) EXPECT_EQ(json::str(&f, "version").size(), 43u);
    joined.insert(joined.end(), got.begin(), got.end());
    std::string next = json::str(&page, "nextCursor");
    // An absent nextCursor reads as an empty text here and marks the last page.
    if (next.empty()) {
      EXPECT_EQ(joined.size(), total);
      return joined;
    }
    // The next page has to start where the joined entries end, so that nothing is skipped or
    // repeated.
    EXPECT_EQ(CursorOffset(next), static_cast<int64_t>(joined.size()));
    cursor = next;
  }
  ADD_FAILURE() << "no end";
  return joined;
}

// The fixture: every kind of entry the pages tell apart.
class Pages : public ::testing::Test {
 protected:
  // Commits a base, then changes it to give nine entries: six edited texts, a binary file (the
  // zero byte makes git treat it as one), one staged edit and one file never added. Tests below
  // rely on the total of 9 and on these names.
  void SetUp() override {
    repo_.Sh("for i in 0 1 2 3 4 5; do echo old > m$i.txt; done\n"
             "printf 'a\\000b' > bin.dat && echo s > s.txt\n"
             "git add -A && git commit -qm base\n"
             "for i in 0 1 2 3 4 5; do echo new m$i > m$i.txt; done\n"
             "printf 'c\\000d' > bin.dat && echo staged > s.txt && git add s.txt && echo u > u.txt");
  }
  // Versions by "path staged|worktree", from a list page.
  std::map<std::string, std::string> Versions() {
    std::map<std::string, std::string> out;
    // The limit is needed because entries of the whole list carry no version.
    json::Object page = Must(Call(repo_.path(), {{"limit", 200}}));
    for (const json::Value& f : json::list(&page, "files")) {
      out[json::str(&f, "path") + (json::flag(&f, "staged") ? " staged" : " worktree")] = json::str(&f, "version");
    }
    return out;
  }
  // Takes the snapshot the way a query does, so that a test can sign cursors of its own with the
  // same key.
  std::string Revision() {
    auto opened = open(base::Context::Background(), repo_.path());
    EXPECT_TRUE(opened.ok());
    auto snap = opened->first.status(base::Context::Background(), opened->second);
    EXPECT_TRUE(snap.ok());
    return snap.ok() ? snap->revision : std::string();
  }

  GitRepo repo_;
  // Kept in the order the pages must return, because joined pages are compared with it element by
  // element.
  const Strings all_ = {"bin.dat M", "m0.txt M", "m1.txt M", "m2.txt M", "m3.txt M",
                        "m4.txt M", "m5.txt M", "s.txt M staged", "u.txt ?"};
};

TEST_F(Pages, ListPagesJoinToTheWholeList) {
  json::Object whole = Must(Call(repo_.path(), {}));
  EXPECT_EQ(Entries(whole), all_);
  EXPECT_EQ(json::str(&whole, "branch"), "main");
  EXPECT_EQ(json::number(&whole, "total"), 9);
  // The bound is in milliseconds; a time given in seconds would be about a thousand times too
  // small and fail.
  EXPECT_GT(json::number(&whole, "updatedAt"), 1'600'000'000'000);
  EXPECT_EQ(json::Find(&whole, "nextCursor"), nullptr);
  for (const json::Value& f : json::list(&whole, "files")) EXPECT_EQ(json::Find(&f, "version"), nullptr);

  // The limits lie on both sides of the total: 8 leaves one entry for a second page, while 9, 10
  // and 200 finish in one.
  for (int64_t limit : {1, 2, 4, 8, 9, 10, 200}) EXPECT_EQ(PageThrough(repo_.path(), limit, 9), all_) << limit;
  // Exactly limit entries left: no cursor; one more: a cursor at start + limit.
  json::Object nine = Must(Call(repo_.path(), {{"limit", 9}}));
  EXPECT_EQ(json::Find(&nine, "nextCursor"), nullptr);
  json::Object eight = Must(Call(repo_.path(), {{"limit", 8}}));
  EXPECT_EQ(CursorOffset(json::str(&eight, "nextCursor")), 8);
}

// Cursors are signed here with the real revision, so a refusal comes from the offset or the key
// and not from a malformed text. The fake clock serves both signing and checking.
TEST_F(Pages, CursorsHoldOnlyInRangeAndForTheirLife) {
  base::FakeClock clock;
  const std::string rev = Revision();
  const int64_t now = clock.NowMillis() / 1000;
  const struct {
    const char* why;
    std::string cursor;
    size_t files;  // 0: errPageExpired
  } cases[] = {
      {"offset 0", cursor(rev, 0, now + 600), 0},
      {"offset at the total", cursor(rev, 9, now + 600), 0},
      {"last entry", cursor(rev, 8, now + 600), 1},
      {"middle, default limit", cursor(rev, 3, now + 600), 6},
      {"another revision", cursor(std::string(32, 'r'), 3, now + 600), 0},
  };
  for (const auto& c : cases) {
    // No limit is sent, so the cursor brings in the default of 100. With nine entries, offset 3
    // then gives the remaining 6 and offset 8 gives 1.
    auto got = Call(repo_.path(), {{"cursor", c.cursor}}, clock);
    if (c.files == 0) {
      ASSERT_FALSE(got.ok()) << c.why;
      EXPECT_TRUE(base::Is(got.error(), errPageExpired)) << c.why;
    } else {
      ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().text();
      EXPECT_EQ(json::list(&*got, "files").size(), c.files) << c.why;
    }
  }

  json::Object first = Must(Call(repo_.path(), {{"limit", 4}}, clock));
  const std::string next = json::str(&first, "nextCursor");
  // The cursor was signed for now + 600. It holds at 599 seconds and is refused at 600, so the
  // expiry second itself is already too late.
  clock.Advance(std::chrono::seconds(599));
  EXPECT_TRUE(Call(repo_.path(), {{"limit", 4}, {"cursor", next}}, clock).ok());
  clock.Advance(std::chrono::seconds(1));
  auto expired = Call(repo_.path(), {{"limit", 4}, {"cursor", next}}, clock);
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(base::Is(expired.error(), errPageExpired));
}

TEST_F(Pages, AChangeBetweenTwoPagesIsRefused) {
  json::Object first = Must(Call(repo_.path(), {{"limit", 2}}));
  const std::string next = json::str(&first, "nextCursor");
  ASSERT_FALSE(next.empty());
  // The content stays the same, yet the revision must change. Cursors are signed under the
  // revision, so the old one no longer verifies.
  repo_.Sh("touch -d '2001-02-03 04:05:06' m5.txt");  // only the file's time moves
  auto got = Call(repo_.path(), {{"limit", 2}, {"cursor", next}});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), errPageExpired));
}

TEST_F(Pages, FileRequestsByShape) {
  auto v = Versions();
  const std::string m0 = v["m0.txt worktree"], u = v["u.txt worktree"], bin = v["bin.dat worktree"];
  ASSERT_FALSE(m0.empty());
  // The version decides both the shape and the error. Without it the reply has the list and an
  // unknown file is errOutOfScope; with it the list is left out and the same file is errDiffStale.
  // Rows that expect an error leave the last members null or false.
  const struct {
    const char* why;
    json::Object params;
    const base::Sentinel* err;
    const char* diffHas;  // a piece of the expected diff text
    bool files, binary;
  } cases[] = {
      {"whole diff with the list", {{"path", "m0.txt"}}, nullptr, "+new m0", true, false},
      {"staged side", {{"path", "s.txt"}, {"staged", true}}, nullptr, "+staged", true, false},
      {"diff piece", {{"path", "m0.txt"}, {"version", m0}}, nullptr, "+new m0", false, false},
      {"untracked", {{"path", "u.txt"}}, nullptr, kUntrackedText, true, false},
      {"untracked piece", {{"path", "u.txt"}, {"version", u}}, nullptr, kUntrackedText, false, false},
      {"binary", {{"path", "bin.dat"}}, nullptr, kBinaryText, true, true},
      {"binary piece", {{"path", "bin.dat"}, {"version", bin}}, nullptr, kBinaryText, false, true},
      {"untracked with a diff cursor", {{"path", "u.txt"}, {"version", u}, {"diffCursor", "1.2.x"}}, &errPageExpired},
      {"binary with a diff cursor", {{"path", "bin.dat"}, {"version", bin}, {"diffCursor", "1.2.x"}}, &errPageExpired},
      {"foreign diff cursor", {{"path", "m0.txt"}, {"version", m0}, {"diffCursor", "1.2.x"}}, &errPageExpired},
      {"side without changes", {{"path", "m0.txt"}, {"staged", true}}, &errOutOfScope},
      {"side without changes, versioned", {{"path", "m0.txt"}, {"staged", true}, {"version", m0}}, &errDiffStale},
      {"not listed", {{"path", "missing.txt"}}, &errOutOfScope},
      {"not listed, versioned", {{"path", "missing.txt"}, {"version", m0}}, &errDiffStale},
      {"another file's version", {{"path", "m1.txt"}, {"version", m0}}, &errDiffStale},
      {"unsafe path", {{"path", "m0.txt/../m1.txt"}}, &errOutOfScope},
  };
  for (const auto& c : cases) {
    auto got = Call(repo_.path(), c.params);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.ok()) << c.why;
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << c.why << ": " << got.error().text();
      // These rows have no diffHas, so going on would search for a null text.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().text();
    EXPECT_NE(json::str(&*got, "diff").find(c.diffHas), std::string::npos) << c.why;
    EXPECT_EQ(json::Find(&*got, "files") != nullptr, c.files) << c.why;
    EXPECT_EQ(json::flag(&*got, "binary"), c.binary) << c.why;
    EXPECT_EQ(json::Find(&*got, "nextDiffCursor"), nullptr) << c.why;
    // The total counts the whole snapshot, even when the reply is about one file.
    EXPECT_EQ(json::number(&*got, "total"), 9) << c.why;
  }
}

TEST(PagesList, RandomPageSizesJoinToTheWholeList) {
  GitRepo repo;
  // Three folders with 25 files at each of two levels make 150 entries. Nothing is added to git,
  // so the count also shows that untracked files are listed singly and not as their folder.
  repo.Sh("for d in a b c; do mkdir -p $d/deep; for i in $(seq 1 25); do echo x > $d/f$i; echo y > $d/deep/g$i; done; "
          "done");
  json::Object whole = Must(Call(repo.path(), {}));
  const Strings all = Entries(whole);
  ASSERT_EQ(all.size(), 150u);
  // The fixed seed makes a failing round repeatable. Limits above 150 also cover the case of a
  // single page.
  std::mt19937 rng(140);
  for (int round = 0; round < 8; ++round) {
    int64_t limit = std::uniform_int_distribution<int64_t>(1, kMaxLimit)(rng);
    EXPECT_EQ(PageThrough(repo.path(), limit, all.size()), all) << limit;
  }
}

TEST(PagesList, AWholeListOver5000EntriesIsTooLarge) {
  GitRepo repo;
  // 2500 + 2501 = 5001 files, one more than kMaxWholeList. That cap binds the unpaged list alone,
  // so the same tree passes with a limit.
  repo.Sh("mkdir a b && (cd a && seq 1 2500 | xargs touch) && (cd b && seq 1 2501 | xargs touch)");
  auto whole = Call(repo.path(), {});
  ASSERT_FALSE(whole.ok());
  EXPECT_TRUE(base::Is(whole.error(), errChangesTooLarge));
  EXPECT_TRUE(Call(repo.path(), {{"limit", 200}}).ok());
}

// git's own diff of the file, as the pages run it.
std::string GitDiff(const GitRepo& repo, const std::string& path) {
  // The options keep user settings such as colour, prefixes and external diff tools out of the
  // expected text. The path goes between single quotes, so it must not contain one.
  auto [code, out] = testing::RunShell(repo.path(),
                                       "git -c core.quotePath=false diff --no-ext-diff --no-textconv --no-renames "
                                       "--no-color --relative --src-prefix=a/ --dst-prefix=b/ -- '" + path + "'",
                                       testing::FixtureEnvironment());
  // git diff exits with 0 even when there are differences, unless asked otherwise, so another code
  // means it failed.
  EXPECT_EQ(code, 0);
  return out;
}

// Every piece of the file's diff, joined; the last piece's reply.
std::pair<std::string, json::Object> DiffThrough(const GitRepo& repo, const std::string& path) {
  std::string version;
  json::Object list = Must(Call(repo.path(), {{"limit", 200}}));
  // The side is not compared, and the requests below ask for the worktree side. Use this with a
  // file that has just that one entry.
  for (const json::Value& f : json::list(&list, "files")) {
    if (json::str(&f, "path") == path) version = json::str(&f, "version");
  }
  EXPECT_FALSE(version.empty());
  std::string joined, cursor;
  // The 8 MiB cap needs at least 64 pieces of 128 KiB, so the bound leaves some room and still
  // stops an endless chain.
  for (int pieces = 0; pieces < 100; ++pieces) {
    json::Object params{{"path", path}, {"version", version}};
    if (!cursor.empty()) params["diffCursor"] = cursor;
    json::Object piece = Must(Call(repo.path(), params));
    const std::string text = json::str(&piece, "diff");
    EXPECT_LE(text.size(), kPieceSize);
    EXPECT_EQ(json::Find(&piece, "files"), nullptr);
    joined += text;
    cursor = json::str(&piece, "nextDiffCursor");
    // The last reply is handed back too, because "truncated" can be checked on it.
    if (cursor.empty()) return {joined, piece};
  }
  ADD_FAILURE() << "no end";
  return {joined, {}};
}

TEST(PagesDiff, RandomDiffsJoinToGitsWholeDiff) {
  GitRepo repo;
  repo.Sh("echo base > f.txt && git add -A && git commit -qm base");
  std::mt19937 rng(3140);
  // The atoms take 1, 3, 1, 2 and 4 bytes, so a piece's size limit often falls inside a character.
  const char* const atoms[] = {"x", "中", "\n", "yz", "\xf0\x9f\x98\x80"};
  for (int round = 0; round < 4; ++round) {
    std::string content;
    const size_t size = std::uniform_int_distribution<size_t>(1, 1200 * 1024)(rng);
    // A picked line feed is kept once in 41 or once in 100001 times, and otherwise becomes "x".
    // The first gives a line feed about every 205 atoms; the second gives lines that can be longer
    // than a piece, where no line end is near to cut at.
    const int lf_every = std::uniform_int_distribution<int>(0, 1)(rng) ? 40 : 100000;
    while (content.size() < size) {
      int pick = std::uniform_int_distribution<int>(0, 4)(rng);
      if (pick == 2 && std::uniform_int_distribution<int>(0, lf_every)(rng) != 0) pick = 0;
      content += atoms[pick];
    }
    // The closing line feed keeps git's "No newline at end of file" note out of the diff.
    repo.Write("f.txt", content + "\n");
    auto [joined, last] = DiffThrough(repo, "f.txt");
    EXPECT_EQ(joined, GitDiff(repo, "f.txt")) << "round " << round;
    // The content stays below 1.2 MiB or so, far under the paged cap, so the member must be
    // absent.
    EXPECT_EQ(json::Find(&last, "truncated"), nullptr);
  }
}

TEST(PagesDiff, OverTheCapTheLastPieceIsTruncatedOnAWholeCharacter) {
  GitRepo repo;
  repo.Sh("echo base > big.txt && git add -A && git commit -qm base");
  std::string line = "+";
  for (int i = 0; i < 100; ++i) line += "中";
  // Pad until git's diff has a character across the cap.
  std::string full;
  // The character has three bytes, so each added "p" moves the text by one byte against the cap
  // until the cap falls inside a character.
  for (int pad = 0; pad < 3; ++pad) {
    std::string content(static_cast<size_t>(pad), 'p');
    while (content.size() < 9 * 1024 * 1024) content += line + "\n";
    repo.Write("big.txt", content);
    full = GitDiff(repo, "big.txt");
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the first byte past the cap is
    // one, a cut exactly at the cap would split that character.
    if ((static_cast<unsigned char>(full[kPagedDiffCap]) & 0xC0) == 0x80) break;
  }
  ASSERT_GT(full.size(), static_cast<size_t>(kPagedDiffCap));
  ASSERT_EQ(static_cast<unsigned char>(full[kPagedDiffCap]) & 0xC0, 0x80);

  auto [joined, last] = DiffThrough(repo, "big.txt");
  EXPECT_TRUE(json::flag(&last, "truncated"));
  // The text ends one or two bytes before the cap, at the start of the split character.
  EXPECT_EQ(joined, full.substr(0, base::Utf8BoundaryAtOrBefore(full, kPagedDiffCap)));
  EXPECT_TRUE(base::ValidUtf8(json::str(&last, "diff")));

  // Without a version the diff comes in one reply under the smaller 512 KiB cap, and going over it
  // is an error instead of a truncation.
  auto whole = Call(repo.path(), {{"path", "big.txt"}});
  ASSERT_FALSE(whole.ok());
  EXPECT_TRUE(base::Is(whole.error(), errChangesTooLarge));
}

TEST(PagesDiff, AChangeBetweenTwoPiecesIsRefused) {
  GitRepo repo;
  repo.Sh("echo base > f.txt && git add -A && git commit -qm base");
  // A 400 KiB line needs at least four pieces of 128 KiB, so the first reply must carry a cursor.
  repo.Write("f.txt", std::string(400 * 1024, 'x') + "\n");
  std::string version;
  json::Object list = Must(Call(repo.path(), {{"limit", 200}}));
  // The list has a single entry, so the last version read is the file's.
  for (const json::Value& f : json::list(&list, "files")) version = json::str(&f, "version");
  json::Object first = Must(Call(repo.path(), {{"path", "f.txt"}, {"version", version}}));
  const std::string next = json::str(&first, "nextDiffCursor");
  ASSERT_FALSE(next.empty());
  // The new content has the same length, so size alone cannot reveal the change. The version is
  // compared before the diff cursor is looked at, hence errDiffStale and not errPageExpired.
  repo.Write("f.txt", std::string(400 * 1024, 'y') + "\n");
  auto got = Call(repo.path(), {{"path", "f.txt"}, {"version", version}, {"diffCursor", next}});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), errDiffStale));
}

}  // namespace
}  // namespace zarn::workspace
