/*
 * Exercises the staging folder on a real file system: which folder paths are accepted, how a
 * file's identity is formed, what Cleanup may remove and what LockPackage refuses. StageByHand
 * builds the end state of a download without a network, and the Cleanup and LockPackage tests then
 * spoil one thing at a time: the content, the file under the name, the record or the path. The
 * Lock fixture adds a declaration signed with a fresh key, so a refusal can be traced to the
 * spoiled part. The kind of error matters as much as the refusal, since it shows which check
 * stopped the package.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/base/clock.h"
#include "core/base/crypto.h"
#include "core/sys/confined_ops.h"
#include "core/update/errors.h"
#include "core/update/internal/feed.h"
#include "core/update/internal/staging.h"
#include "core/update/platform.h"
#include "core/update/staging.h"
#include "core/update/testing/signer.h"
#include "tests/support/test_support.h"

namespace zarn::update {
namespace {

namespace fs = std::filesystem;
using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

const std::string kToken = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Sorted because directory iteration has no defined order, while the tests compare whole lists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The end state of a successful download, made by hand: the setup file
// and its ownership record.
std::string StageByHand(const std::string& dir, const std::string& token, const std::string& content) {
  auto d = destination(dir);
  EXPECT_TRUE(d.ok());
  auto fd = sys::CreateExclusive(*d, partName(token), O_RDWR, 0600);
  EXPECT_TRUE(fd.ok());
  EXPECT_TRUE(sys::WriteAll(fd->get(), content).ok());
  // The record is taken from the open descriptor while the file still bears its part name. It
  // stays valid after the link and removal below because identity follows the file and not the
  // name.
  EXPECT_TRUE(recordFile(*d, token, fd->get()).ok());
  fd->reset();
  EXPECT_TRUE(sys::LinkName(*d, partName(token), linuxPlatform().setupName(token)).ok());
  EXPECT_TRUE(sys::RemoveName(*d, partName(token)).ok());
  return dir + "/" + linuxPlatform().setupName(token);
}

TEST(Destination, MakesAnOwnerOnlyFolderAndRefusesOddPaths) {
  TempDir tmp;
  const std::string dir = tmp.Sub("data/verified-updates");
  ASSERT_TRUE(destination(dir).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The link leads to the very folder accepted above, so its refusal is about the link itself and
  // not about where it ends.
  ASSERT_EQ(::symlink(dir.c_str(), tmp.Sub("junction").c_str()), 0);
  WriteFile(tmp.Sub("file"), "x");
  // Several of these spellings reach the good folder: a trailing slash, a detour through "..", the
  // link. They are refused for their form, so a caller must pass an absolute, already clean path.
  for (const std::string& bad : {dir + "/", std::string("relative/dir"), tmp.Sub("data/../data/verified-updates"),
                                 std::string("/"), tmp.Sub("junction"), tmp.Sub("file"), std::string("")}) {
    auto d = destination(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_TRUE(base::Is(d.error(), kErrStagingDir));
  }
}

TEST(Identity, StaysWithTheFileThroughLinksAndRenames) {
  TempDir tmp;
  auto d = destination(tmp.Sub("s"));
  ASSERT_TRUE(d.ok());
  auto fd = sys::CreateExclusive(*d, "a", O_RDWR, 0600);
  ASSERT_TRUE(fd.ok());
  const std::string id = identity(fd->get());
  ASSERT_EQ(id.size(), kIdentityChars);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each of these moves the change time; an identity resting on it would differ.
  ASSERT_TRUE(sys::LinkName(*d, "a", "b").ok());
  ASSERT_TRUE(sys::RemoveName(*d, "a").ok());
  ASSERT_TRUE(sys::RenameName(*d, "b", "c").ok());
  ASSERT_EQ(::fchmod(fd->get(), 0400), 0);
  EXPECT_EQ(identity(fd->get()), id);
  // Opened afresh by its latest name, the file must give the same identity as the descriptor held
  // since its creation; Cleanup and LockPackage meet the file only in this way.
  auto again = d->OpenRead("c");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(identity(again->get()), id);

  // Another file, even one taking the same name, has another identity.
  ASSERT_TRUE(sys::RemoveName(*d, "c").ok());
  // The removed file is still held open by fd and again, so its inode number cannot be given to
  // the new one.
  auto other = sys::CreateExclusive(*d, "c", O_RDWR, 0600);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(identity(other->get()), id);

  // A folder has no identity: the empty string stands for "none", so callers must not treat two
  // empty results as a match.
  sys::Fd folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(identity(folder.get()), "");
}

TEST(Identity, IsEmptyWithoutABirthTimeAndEncodesTheDevice) {
  struct statx stx {};
  stx.stx_mask = STATX_TYPE | STATX_INO | STATX_BTIME | STATX_CTIME;
  stx.stx_mode = S_IFREG | 0600;
  // Major 259 is 0x103 and gives 0x10300 after the shift. Minor 0x12345 splits into its low byte
  // 0x45 and 0x12300, which shifts to 0x12300000. Together they make 0x12310345, the first eight
  // digits.
  stx.stx_dev_major = 259;
  stx.stx_dev_minor = 0x12345;
  // Wider than 32 bits on purpose: the two halves appear as separate groups, high half first, so a
  // dropped upper half would show.
  stx.stx_ino = 0x0000000100000002ULL;
  // The birth time is one count of nanoseconds: 1 s and 5 ns make 1000000005, which is 0x3b9aca05,
  // with a zero high half before it.
  stx.stx_btime.tv_sec = 1;
  stx.stx_btime.tv_nsec = 5;
  // 32-bit device: minor low byte, major << 8, minor high bits << 12.
  EXPECT_EQ(identityFromStatx(stx), "12310345" "00000001" "00000002" "00000000" "3b9aca05");
  stx.stx_mask &= ~STATX_BTIME;  // the change time alone is no identity
  EXPECT_EQ(identityFromStatx(stx), "");
  // The birth time is put back so that the link type is the only reason left for an empty
  // identity.
  stx.stx_mask |= STATX_BTIME;
  stx.stx_mode = S_IFLNK | 0777;
  EXPECT_EQ(identityFromStatx(stx), "");
}

TEST(Cleanup, RemovesOnlyWhatItsRecordsName) {
  TempDir tmp;
  EXPECT_TRUE(Cleanup(tmp.Sub("missing")));

  const std::string dir = tmp.Sub("s");
  // Both packages start with a valid record; only the second has its file exchanged below. The
  // first must vanish with its record, while for the second the record goes and the foreign file
  // stays.
  const std::string staged = StageByHand(dir, kToken, "package");
  const std::string swapped = StageByHand(dir, "BBBBBBBBBBBBBBBBBBBBBBBBBB", "package");
  // A file put in place of a staged one under the same name is not ours.
  ASSERT_EQ(::unlink(swapped.c_str()), 0);
  WriteFile(swapped, "someone else's");
  WriteFile(dir + "/unrelated", "x");
  WriteFile(dir + "/.owned-short", "0123456789012345678901234567890123456789");  // token too short: not a record
  EXPECT_TRUE(Cleanup(dir));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{".owned-short", linuxPlatform().setupName("BBBBBBBBBBBBBBBBBBBBBBBBBB"),
                                                  "unrelated"}));
  EXPECT_EQ(ReadFile(swapped), "someone else's");

  // Damaged records stay, and say so.
  WriteFile(dir + "/.owned-CCCCCCCCCCCCCCCCCCCCCCCCCC", std::string(39, 'a'));
  // A folder under a record's name cannot be read as a record. The other damaged one holds 39
  // characters, one short of the 40 of an identity.
  ASSERT_EQ(::mkdir((dir + "/.owned-DDDDDDDDDDDDDDDDDDDDDDDDDD").c_str(), 0700), 0);
  EXPECT_FALSE(Cleanup(dir));
  EXPECT_TRUE(fs::exists(dir + "/.owned-CCCCCCCCCCCCCCCCCCCCCCCCCC"));
  EXPECT_TRUE(fs::exists(dir + "/.owned-DDDDDDDDDDDDDDDDDDDDDDDDDD"));
  EXPECT_FALSE(fs::exists(staged));
}

TEST(Cleanup, LeavesALinkUnderARecordsName) {
  TempDir tmp;
  const std::string dir = tmp.Sub("s");
  const std::string staged = StageByHand(dir, kToken, "package");
  WriteFile(tmp.Sub("outside"), "keep");
  // The staged file lives on under another name, so the record still describes an existing file,
  // but the recorded name now leads elsewhere. Cleanup must remove neither the link nor its
  // target.
  ASSERT_EQ(::rename(staged.c_str(), (dir + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Sub("outside").c_str(), staged.c_str()), 0);
  EXPECT_TRUE(Cleanup(dir));
  EXPECT_TRUE(fs::is_symlink(staged));
  EXPECT_EQ(ReadFile(tmp.Sub("outside")), "keep");
}

class Lock : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = Config{"https://feed.example/zarn/updates/linux.json", signer_.publicKey(), "1.0.0", tmp_.Sub("s")};
    staged_ = StageByHand(cfg_.Dir, kToken, content_);
    rel_.Version = "1.2.0";
    rel_.Platform = "linux-amd64";
    rel_.URL = "https://feed.example/p";
    rel_.Size = static_cast<int64_t>(content_.size());
    rel_.SHA256 = base::digest(content_);
    rel_.ExpiresAt = base::SystemClock().NowMillis() + 3'600'000;
    // Signing comes last, after every field is set, so that the signature covers the final
    // declaration.
    rel_ = signer_.Sign(rel_);
  }
  // Reads from the current offset to the end. A read error also ends the loop, and then shows as
  // content that is too short.
  static std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  TempDir tmp_;
  testing::Signer signer_;
  // At 100003 bytes the content needs many reads, and its distinct ending exposes a copy that
  // stops early.
  const std::string content_ = std::string(100000, 'z') + "end";
  Config cfg_;
  Release rel_;
  std::string staged_;
};

TEST_F(Lock, HoldsTheVerifiedBytesWhateverBefallsTheName) {
  auto held = LockPackage(cfg_, rel_, staged_);
  ASSERT_TRUE(held.ok()) << held.error().text();
  // Of the same length as the package, so only the bytes can tell them apart.
  WriteFile(tmp_.Sub("evil"), std::string(content_.size(), 'e'));
  ASSERT_EQ(::rename(tmp_.Sub("evil").c_str(), staged_.c_str()), 0);
  // Reading without a seek also checks that the descriptor is handed over at offset 0.
  EXPECT_EQ(ReadAll(held->get()), content_);
  EXPECT_LT(::pwrite(held->get(), "x", 1, 0), 0);  // sealed
  EXPECT_LT(::ftruncate(held->get(), 1), 0);
}

TEST_F(Lock, RefusesWhatIsNotTheStagedPackage) {
  struct Case {
    const char* name;
    std::string path;
    const base::Sentinel* want;
  };
  const std::string token19 = kToken.substr(0, 19);
  // This package has its own file and record, so nothing but the length of its token can cause the
  // refusal.
  StageByHand(cfg_.Dir, token19, content_);
  WriteFile(tmp_.Sub(linuxPlatform().setupName(kToken)), content_);
  const Case cases[] = {
      {"outside the folder", tmp_.Sub(linuxPlatform().setupName(kToken)), &kErrStagingDir},
      {"token of 19", cfg_.Dir + "/" + linuxPlatform().setupName(token19), &kErrStagingDir},
      {"not clean", cfg_.Dir + "/./" + linuxPlatform().setupName(kToken), &kErrStagingDir},
      {"windows name", cfg_.Dir + "/" + windowsPlatform().setupName(kToken), &kErrStagingDir},
  };
  for (const Case& c : cases) {
    auto held = LockPackage(cfg_, rel_, c.path);
    ASSERT_FALSE(held.ok()) << c.name;
    EXPECT_EQ(held.error().sentinel(), c.want) << c.name << ": " << held.error().text();
  }

  // Same bytes count, other content.
  WriteFile(staged_, std::string(content_.size(), 'y'));
  auto changed = LockPackage(cfg_, rel_, staged_);
  // kErrHash and not kErrStagingDir: overwriting the content kept the file's identity, so the
  // record still matched and the digest had to catch the change.
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(base::Is(changed.error(), kErrHash));

  // A new file under the name: its identity is not the record's.
  ASSERT_EQ(::unlink(staged_.c_str()), 0);
  WriteFile(staged_, content_);
  auto replaced = LockPackage(cfg_, rel_, staged_);
  ASSERT_FALSE(replaced.ok());
  EXPECT_TRUE(base::Is(replaced.error(), kErrStagingDir));

  // A link at the name is never followed.
  ASSERT_EQ(::unlink(staged_.c_str()), 0);
  // The target holds the right bytes, written outside the folder earlier, so following the link
  // would have found matching content.
  ASSERT_EQ(::symlink(tmp_.Sub(linuxPlatform().setupName(kToken)).c_str(), staged_.c_str()), 0);
  auto linked = LockPackage(cfg_, rel_, staged_);
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(base::Is(linked.error(), kErrStagingDir));

  // Signed anew, so the expiry is the only fault in the declaration. The name is still the link
  // from the step above, so kErrExpired also shows that the declaration is judged before the file.
  Release expired = rel_;
  expired.ExpiresAt = 1;
  auto old = LockPackage(cfg_, signer_.Sign(expired), staged_);
  ASSERT_FALSE(old.ok());
  EXPECT_TRUE(base::Is(old.error(), kErrExpired));
}

// The file grows in place by one zero byte, to 100004, and keeps its identity. Its first 100003
// bytes still match the digest, so a check that stopped at the declared size would pass it.
TEST_F(Lock, RefusesABodyLongerThanDeclared) {
  ASSERT_EQ(::truncate(staged_.c_str(), static_cast<off_t>(content_.size() + 1)), 0);
  auto held = LockPackage(cfg_, rel_, staged_);
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(base::Is(held.error(), kErrHash));
}

}  // namespace
}  // namespace zarn::update
