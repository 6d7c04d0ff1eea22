/*
 * Feeds fixed text to the parsers of lock tables, stat lines and mount tables, then runs the
 * readers against the live kernel. The live lock tests take real flocks on files in a temporary
 * folder, pass the output of ReadProcLocks through ParseProcLocks and look for their own inodes in
 * it. Closing the last descriptor of an open file drops its flock, so each Fd has to stay open for
 * as long as its lock is expected in the table.
 */
#include "core/sys/proc_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "core/sys/fd.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

// Captured from kernels 5.x and 6.x, with the kinds a busy machine shows.
constexpr std::string_view kCaptured =
    "1: FLOCK  ADVISORY  WRITE 30787 fe:00:10953120 0 EOF\n"
    "1: -> FLOCK  ADVISORY  WRITE 30790 fe:00:10953120 0 EOF\n"
    "2: POSIX  ADVISORY  READ 1520 00:1a:4417 128 128\n"
    "3: OFDLCK ADVISORY  WRITE -1 08:01:262179 0 EOF\n"
    "4: LEASE  ACTIVE    READ 2210 103:02:1234567890123 0 EOF\n"
    "5: DELEG  ACTIVE    READ 2211 08:01:77 0 EOF\n"
    "6: FLOCK  ADVISORY  READ 99 <none>:0 0 EOF\n"
    "garbage line\n"
    "7: FLOCK  ADVISORY  WRITE notapid fe:00:1 0 EOF\n"
    "8: FLOCK  ADVISORY  WRITE 12 fe:zz:1 0 EOF\n"
    "9: FLOCK WRITE 12 fe:00:1 0\n"
    "10: POSIX  ADVISORY  WRITE 12 fe:00:5 0 EOF";  // no final line feed

// Eight of the twelve captured lines are locks. The other four must drop out without ending the
// parse: plain words, a pid that is no number, a minor that is not hexadecimal, and a line short
// of fields.
TEST(ProcLocks, ParsesEveryKindAndSkipsWhatIsNotALock) {
  std::vector<FileLock> got = ParseProcLocks(kCaptured);
  struct Want {
    std::string kind;
    bool waiting;
    std::string access;
    int64_t pid;
    bool hasFile;
    uint32_t major, minor;
    uint64_t inode;
  };
  const Want want[] = {
      {"FLOCK", false, "WRITE", 30787, true, 0xfe, 0, 10953120},
      {"FLOCK", true, "WRITE", 30790, true, 0xfe, 0, 10953120},
      {"POSIX", false, "READ", 1520, true, 0, 0x1a, 4417},
      {"OFDLCK", false, "WRITE", -1, true, 8, 1, 262179},
      {"LEASE", false, "READ", 2210, true, 0x103, 2, 1234567890123},
      {"DELEG", false, "READ", 2211, true, 8, 1, 77},
      {"FLOCK", false, "READ", 99, false, 0, 0, 0},
      {"POSIX", false, "WRITE", 12, true, 0xfe, 0, 5},
  };
  // Must stop the test on a mismatch: the loop indexes want by the size of got.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].waiting, want[i].waiting);
    EXPECT_EQ(got[i].access, want[i].access);
    EXPECT_EQ(got[i].pid, want[i].pid);
    EXPECT_EQ(got[i].hasFile, want[i].hasFile);
    EXPECT_EQ(got[i].major, want[i].major);
    EXPECT_EQ(got[i].minor, want[i].minor);
    EXPECT_EQ(got[i].inode, want[i].inode);
  }
  EXPECT_TRUE(ParseProcLocks("").empty());
}

// The group is the third field after the last ")", as a command name may hold spaces and
// parentheses itself: "77 (a) b) (c) R 5 66 66 0" leaves R, 5, 66. A group that is absent or not a
// number gives an empty result.
TEST(ProcLocks, StatGroupSurvivesOddCommandNames) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> group;
  } cases[] = {
      {"1234 (codex) S 1 1234 1234 0 -1 4194560 ...", 1234},
      {"77 (a) b) (c) R 5 66 66 0", 66},
      {"77 (sp ace) S 5 -9 66", -9},
      {"77 (codex) S 5", std::nullopt},
      {"77 codex S 5 6 7", std::nullopt},
      {"77 (codex) S 5 x 7", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseStatGroup(c.text), c.group) << c.text;
}

TEST(ProcLocks, TheKernelShowsOurFlockOnTheFilesDeviceAndInode) {
  zarn::testing::TempDir tmp;
  std::string path = tmp.Sub("probe.lock");
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  // Reads the table afresh on each call. Inode numbers repeat across filesystems, so the device
  // has to match as well.
  auto find = [&]() -> std::optional<FileLock> {
    auto text = ReadProcLocks();
    EXPECT_TRUE(text.ok());
    if (!text.ok()) return std::nullopt;
    for (const FileLock& l : ParseProcLocks(*text)) {
      if (l.hasFile && l.inode == st.st_ino && l.major == major(st.st_dev) && l.minor == minor(st.st_dev)) return l;
    }
    return std::nullopt;
  };
  EXPECT_FALSE(find());
  ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  std::optional<FileLock> held = find();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, "FLOCK");
  EXPECT_EQ(held->access, "WRITE");
  EXPECT_FALSE(held->waiting);
  EXPECT_EQ(held->pid, ::getpid());
  // LockDeviceOf finds the device by another route, from the mount id to the mountinfo line, and
  // must agree with the lock table.
  EXPECT_EQ(LockDeviceOf(fd.get()), (DeviceNumber{held->major, held->minor}));
  ASSERT_EQ(::flock(fd.get(), LOCK_UN), 0);
  EXPECT_FALSE(find());
}

// A table longer than a page, read while other locks come and go in front
// of ours: a lock that is held all along is in every read.
TEST(ProcLocks, AHeldLockIsNeverMissedWhileOthersAreReleased) {
  zarn::testing::TempDir tmp;
  // At some 50 bytes a line, 150 locks fill about 7500 bytes, so ReadProcLocks has to make its
  // second, shifted read.
  constexpr int kHeld = 150;  // more than one page of the table
  std::vector<Fd> held;
  std::set<uint64_t> inodes;
  for (int i = 0; i < kHeld; ++i) {
    Fd fd(::open(tmp.Sub("held" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    inodes.insert(st.st_ino);
    held.push_back(std::move(fd));
  }
  // Declared after tmp and held, so it is destroyed first: each jthread is told to stop and joined
  // before the files go, even when an ASSERT returns early.
  std::vector<std::jthread> churn;
  for (int i = 0; i < 8; ++i) {
    churn.emplace_back([&, i](std::stop_token stop) {
      Fd fd(::open(tmp.Sub("churn" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      while (fd && !stop.stop_requested()) {
        ::flock(fd.get(), LOCK_EX);
        ::flock(fd.get(), LOCK_UN);
      }
    });
  }
  int missed = 0;
  for (int read = 0; read < 300; ++read) {
    auto text = ReadProcLocks();
    ASSERT_TRUE(text.ok()) << text.error().text();
    std::set<uint64_t> seen;
    for (const FileLock& l : ParseProcLocks(*text)) seen.insert(l.inode);
    // Locks of other processes and of the churn threads may be present too, so this asks for a
    // subset, not equality. Both sets are sorted, as std::includes requires.
    if (!std::includes(seen.begin(), seen.end(), inodes.begin(), inodes.end())) ++missed;
  }
  EXPECT_EQ(missed, 0);
}

// The device is decimal here but hexadecimal in the lock table: 254:0 is the fe:00 seen there.
TEST(ProcLocks, MountDeviceIsTheDecimalThirdFieldOfTheMountsLine) {
  constexpr std::string_view kInfo =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 28 0:45 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw,lowerdir=/a\n"
      "41 28 bad / /broken rw - ext4 /dev/x rw\n";
  // 28 is also the parent id, in second place, on three other lines; only the first field may
  // match.
  EXPECT_EQ(ParseMountDevice(kInfo, 28), (DeviceNumber{254, 0}));
  EXPECT_EQ(ParseMountDevice(kInfo, 40), (DeviceNumber{0, 45}));
  EXPECT_EQ(ParseMountDevice(kInfo, 41), std::nullopt);
  // 2 is merely a prefix of 22 and 28, so it must find nothing.
  EXPECT_EQ(ParseMountDevice(kInfo, 2), std::nullopt);
  EXPECT_EQ(ParseMountDevice("", 28), std::nullopt);
}

TEST(ProcLocks, ProcessGroupOfALiveProcessAndOfNone) {
  EXPECT_EQ(ProcessGroupOf(::getpid()), static_cast<int64_t>(::getpgrp()));
  EXPECT_EQ(ProcessGroupOf(0), std::nullopt);
  EXPECT_EQ(ProcessGroupOf(-1), std::nullopt);
  // Far above any pid Linux hands out, so this one gets past the check for positive ids and fails
  // on the absent /proc folder.
  EXPECT_EQ(ProcessGroupOf(int64_t{1} << 40), std::nullopt);
}

}  // namespace
}  // namespace zarn::sys
