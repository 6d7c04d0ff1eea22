/*
 * Drives Track and MarkAttempt against a real file in a temporary folder and reads its bytes back
 * after each step. The tests cover the growth of Highest, the block on repeated automatic
 * installs, lenient reading, damaged records and a leftover temporary file. Releases come from
 * Offer, which gives them all the same hash unless told otherwise.
 */
#include "core/update/progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/update/errors.h"
#include "tests/support/test_support.h"

namespace zarn::update {
namespace {

using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Fills only the two members that Track reads.
Release Offer(const std::string& v, const std::string& sha = kHashA) {
  Release r;
  r.Version = v;
  r.SHA256 = sha;
  return r;
}

class ProgressTest : public ::testing::Test {
 protected:
  std::string file() const { return cfg_.Dir + "/progress.json"; }
  TempDir tmp_;
  // The staging folder does not exist yet; tests that plant a file before the first Track create
  // it themselves.
  Config cfg_{"", "", "1.0.0", tmp_.Sub("verified-updates")};
};

TEST_F(ProgressTest, HighestOnlyGrowsAndBlocksRollback) {
  auto first = Track(cfg_, false, Offer("1.2.0"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(ReadFile(file()), "{\"Highest\":\"1.2.0\",\"Attempt\":\"\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same version again: accepted, the file untouched.
  const ino_t before = st.st_ino;
  ASSERT_TRUE(Track(cfg_, false, Offer("1.2.0")).ok());
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // A save creates a new file and renames it over the old one, so an unchanged inode proves that
  // nothing was written.
  EXPECT_EQ(st.st_ino, before);

  for (bool manual : {false, true}) {
    auto older = Track(cfg_, manual, Offer("1.1.0"));
    ASSERT_FALSE(older.ok());
    EXPECT_TRUE(base::Is(older.error(), kErrDowngrade));
  }
  // A pre-release of 1.3.0 ranks above 1.2.0, so it raises the record and the plain 1.2.0 is
  // refused afterwards.
  ASSERT_TRUE(Track(cfg_, false, Offer("1.3.0-rc.1")).ok());
  EXPECT_EQ(ReadFile(file()), "{\"Highest\":\"1.3.0-rc.1\",\"Attempt\":\"\"}\n");
  EXPECT_TRUE(base::Is(Track(cfg_, false, Offer("1.2.0")).error(), kErrDowngrade));
  EXPECT_TRUE(base::Is(Track(cfg_, false, Offer("not a version")).error(), kErrDowngrade));
}

TEST_F(ProgressTest, AnAttemptedPackageNeedsAManualCheck) {
  auto p = Track(cfg_, false, Offer("1.2.0"));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->MarkAttempt(cfg_.Dir, kHashA).ok());
  EXPECT_EQ(ReadFile(file()), "{\"Highest\":\"1.2.0\",\"Attempt\":\"" + kHashA + "\"}\n");

  auto automatic = Track(cfg_, false, Offer("1.2.0"));
  ASSERT_FALSE(automatic.ok());
  EXPECT_TRUE(base::Is(automatic.error(), kErrAttempted));
  auto manual = Track(cfg_, true, Offer("1.2.0"));
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(manual->Attempt, kHashA);
  EXPECT_TRUE(Track(cfg_, false, Offer("1.2.1", kHashB)).ok());  // a newer package is fine

  // Clears the attempt, so the package with kHashA passes an automatic check again on the next
  // line.
  ASSERT_TRUE(p->MarkAttempt(cfg_.Dir, "").ok());
  EXPECT_TRUE(Track(cfg_, false, Offer("1.2.1", kHashA)).ok());
}

TEST_F(ProgressTest, ReadsTheRecordLeniently) {
  ASSERT_EQ(::mkdir(cfg_.Dir.c_str(), 0700), 0);
  WriteFile(file(), R"({"highest":"1.5.0","ATTEMPT":")" + kHashA + R"(","other":[1,2]})");
  // Manual, because the planted attempt equals Offer's default hash and would stop an automatic
  // run. The names differ in letter case and "other" is unknown, yet the record is read.
  auto p = Track(cfg_, true, Offer("1.5.0"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->Highest, "1.5.0");
  EXPECT_EQ(p->Attempt, kHashA);
  // The hash matches the attempt here too; the downgrade is reported because the version is tested
  // first.
  EXPECT_TRUE(base::Is(Track(cfg_, false, Offer("1.4.0")).error(), kErrDowngrade));
}

TEST_F(ProgressTest, ADamagedRecordBlocksEveryCheck) {
  ASSERT_EQ(::mkdir(cfg_.Dir.c_str(), 0700), 0);
  // The text around the filler takes 24 characters before it and 2 after it, 26 in all, so 999 x's
  // give 1,025 bytes, one over the limit.
  const std::string big = "{\"Highest\":\"1.0.0\",\"x\":\"" + std::string(1025 - 26, 'x') + "\"}";
  ASSERT_EQ(big.size(), 1025u);
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"1,025 bytes", big},
      {"an array", "[]"},
      {"not JSON", "{\"Highest\":"},
      {"a number", "{\"Highest\":1}"},
  };
  for (const Case& c : cases) {
    WriteFile(file(), c.content);
    for (bool manual : {false, true}) {
      auto p = Track(cfg_, manual, Offer("9.0.0"));
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_TRUE(base::Is(p.error(), kErrStagingDir)) << c.name;
    }
    EXPECT_EQ(ReadFile(file()), c.content) << c.name;  // nothing here repairs it
  }
  // The old record must go first, as symlink fails on an existing name. The link's target holds a
  // valid empty record, so the refusal comes from the file kind and not from the content.
  std::filesystem::remove(file());
  WriteFile(tmp_.Sub("elsewhere.json"), "{}");
  ASSERT_EQ(::symlink(tmp_.Sub("elsewhere.json").c_str(), file().c_str()), 0);
  EXPECT_TRUE(base::Is(Track(cfg_, false, Offer("9.0.0")).error(), kErrStagingDir));
}

TEST_F(ProgressTest, ASaveReplacesAStaleTemporaryFile) {
  ASSERT_EQ(::mkdir(cfg_.Dir.c_str(), 0700), 0);
  // Without the removal at the start of save, this leftover would block the exclusive create.
  WriteFile(cfg_.Dir + "/.progress.tmp", "half a record");
  ASSERT_TRUE(Track(cfg_, false, Offer("1.2.0")).ok());
  EXPECT_FALSE(std::filesystem::exists(cfg_.Dir + "/.progress.tmp"));
  EXPECT_EQ(ReadFile(file()), "{\"Highest\":\"1.2.0\",\"Attempt\":\"\"}\n");
}

}  // namespace
}  // namespace zarn::update
