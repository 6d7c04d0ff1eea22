/*
 * Checks how a probe decides whether another process holds a session's writer lock: free, held, or
 * held with proof. The fixture builds a real lock folder under a temp directory, the tests put a
 * file, link or flock at an id's path, and Probe or writerState gives the answer. Flocks come from
 * the test process or a started child, so the pids passed as own decide whether a holder counts as
 * foreign. Tests that share one LockTables first wait for the file clock, because the number of
 * table reads depends on it. foreignFlock and windowsWriterState get hand-made input instead.
 */
#include "core/session/internal/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/sys/fd.h"
#include "core/sys/file_identity.h"
#include "core/sys/process.h"
#include "tests/support/test_support.h"

namespace zarn::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kId = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// The first flag says held, the second says a lock was proved. Held without proof is the answer
// when the file itself looks wrong but no lock was seen.
constexpr WriterProbe kFree{false, false};
constexpr WriterProbe kHeld{true, false};
constexpr WriterProbe kProved{true, true};

TEST(WriterLock, CanonicalUUIDs) {
  EXPECT_TRUE(canonicalUUID(kId));
  EXPECT_TRUE(canonicalUUID("0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"));
  // Each entry breaks the form in its own way. The last is a path of exactly 36 characters, the
  // length of a real UUID, so a length check alone would let it through into a file name.
  for (const char* bad : {"", "0199a1b2c3d47e5f8a9b0c1d2e3f4a5b", "{0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}",
                          "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g",
                          "0199a1b2-c3d4-7e5f-8a9b_0c1d2e3f4a5b", "../../../../../../../../etc/passwd.x"}) {
    EXPECT_FALSE(canonicalUUID(bad)) << bad;
  }
}

class WriterLockHome : public ::testing::Test {
 protected:
  // Links in the temp path are resolved first, so home_ is a real path and the link checks below
  // see just the links the tests make.
  void SetUp() override {
    home_ = fs::canonical(tmp_.path()).string();
    locks_ = home_ + "/" + kWriterLocksFolder;
    fs::create_directories(locks_);
  }
  // Uses the id as given, without changing its case, so a test that probes an upper-case id must
  // create the file through the lower-case one.
  std::string Lock(const std::string& id = kId) const { return locks_ + "/" + id + ".lock"; }
  // Opens the folder anew on each call, so a test may replace it between probes. An unusable
  // folder is passed on as a null pointer, and own lists the pids whose locks are not foreign.
  WriterProbe Probe(const std::string& id = kId, const std::vector<int64_t>& own = {}) const {
    std::optional<sys::ConfinedDir> markers = writerMarkers(home_);
    return writerState(markers ? &*markers : nullptr, id, own);
  }
  // Waits until the kernel lists a flock on the lock file.
  void AwaitFlock() const {
    struct stat st {};
    ASSERT_EQ(::stat(Lock().c_str(), &st), 0);
    // Gives up after 400 tries 5 ms apart, about 2 seconds. A failed assertion here leaves just
    // this helper; the calling test runs on.
    for (int i = 0; i < 400; ++i) {
      auto text = sys::ReadProcLocks();
      ASSERT_TRUE(text.ok());
      for (const auto& l : sys::ParseProcLocks(*text)) {
        if (l.kind == "FLOCK" && l.inode == st.st_ino) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the holder never took its lock";
  }

  // Waits until a read of the kernel's tables begun now is later than the
  // lock file's last change (file times come from a coarse clock).
  void AwaitFileClockPast(const std::string& id) const {
    sys::Fd fd(::open(Lock(id).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The wait must end strictly after changedNs: with a coarse clock, a change and a table read
    // in the same tick carry equal times and their order cannot be told.
    auto v = sys::VersionOf(fd.get());
    ASSERT_TRUE(v.ok());
    while (sys::FileClockNs() <= v->changedNs) std::this_thread::sleep_for(1ms);
  }

  zarn::testing::TempDir tmp_;
  std::string home_, locks_;
};

// No case takes a flock, so the answer rests on what lies at the path: nothing or an empty plain
// file is free, anything else here is held without proof.
TEST_F(WriterLockHome, TheFileDecidesBeforeAnyLockIsLookedFor) {
  struct Case {
    const char* what;
    std::function<void(const std::string& lock)> make;
    WriterProbe want;
  } cases[] = {
      {"no lock file", [](const std::string&) {}, kFree},
      {"a free empty file", [](const std::string& l) { zarn::testing::WriteFile(l, ""); }, kFree},
      {"a file with content", [](const std::string& l) { zarn::testing::WriteFile(l, "1"); }, kHeld},
      {"a folder", [](const std::string& l) { fs::create_directory(l); }, kHeld},
      {"a fifo", [](const std::string& l) { ::mkfifo(l.c_str(), 0600); }, kHeld},
      {"a link to an empty file",
       [this](const std::string& l) {
         // The target is an empty plain file, which would be free if the link were followed; held
         // shows that the link itself is judged.
         zarn::testing::WriteFile(home_ + "/elsewhere", "");
         fs::create_symlink(home_ + "/elsewhere", l);
       },
       kHeld},
      {"a dangling link", [](const std::string& l) { fs::create_symlink("/nonexistent", l); }, kHeld},
  };
  for (const Case& c : cases) {
    // Removing the whole folder clears a file, folder, fifo or link alike; a leftover would make
    // the next create_symlink fail.
    fs::remove_all(locks_);
    fs::create_directories(locks_);
    c.make(Lock());
    // For the fifo this must also return: it has no writer, so a plain blocking open for reading
    // would hang the test.
    EXPECT_EQ(Probe(), c.want) << c.what;
  }
}

TEST_F(WriterLockHome, NoFolderOrAnIdThatIsNoUUIDIsNoWriter) {
  zarn::testing::WriteFile(Lock(), "x");  // would count as held if it were looked at
  EXPECT_EQ(Probe("not-a-uuid"), kFree);
  // Dropping the first character and adding one keeps 36 characters but moves each dash one place
  // to the left.
  EXPECT_EQ(Probe(std::string(kId).substr(1) + "0"), kFree);
  EXPECT_EQ(writerState(nullptr, kId, {}), kFree);
  EXPECT_FALSE(writerMarkers("").has_value());
  EXPECT_FALSE(writerMarkers(home_ + "/missing").has_value());

  // The lock folder itself must be a plain folder, not a link to one.
  fs::rename(locks_, home_ + "/real-locks");
  fs::create_directory_symlink(home_ + "/real-locks", locks_);
  EXPECT_FALSE(writerMarkers(home_).has_value());
  // Removes the link and leaves real-locks alone, which frees the name for a plain file.
  fs::remove(locks_);
  zarn::testing::WriteFile(locks_, "");
  EXPECT_FALSE(writerMarkers(home_).has_value());
}

TEST_F(WriterLockHome, AFlockOfAnotherProcessIsProvedAndOursIsNot) {
  zarn::testing::WriteFile(Lock(), "");
  // This test process stands in for another Codex client.
  sys::Fd fd(::open(Lock().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  // With no own pids given, even this process counts as foreign.
  EXPECT_EQ(Probe(), kProved);
  EXPECT_EQ(Probe("0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"), kProved);  // the file has the canonical name
  EXPECT_EQ(Probe(kId, {::getpid()}), kFree);
  // The probe took no lock of its own: ours is still the only one, and still held.
  sys::Fd other(::open(Lock().c_str(), O_RDONLY | O_CLOEXEC));
  // A flock belongs to the open file description, not the process, so a second open conflicts with
  // the first even within one process.
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::flock(fd.get(), LOCK_UN), 0);
  EXPECT_EQ(Probe(), kFree);
}

TEST_F(WriterLockHome, ManyProbesShareOneReadOfTheKernelTables) {
  const std::string free = "0199a1b2-c3d4-7e5f-8a9b-000000000001";
  const std::string held = "0199a1b2-c3d4-7e5f-8a9b-000000000002";
  zarn::testing::WriteFile(Lock(free), "");
  zarn::testing::WriteFile(Lock(held), "");
  sys::Fd fd(::open(Lock(held).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  // Both files must be older than the table read. Otherwise a probe could ask for a newer read and
  // the count below would pass 1.
  AwaitFileClockPast(free);
  AwaitFileClockPast(held);
  std::optional<sys::ConfinedDir> markers = writerMarkers(home_);
  ASSERT_TRUE(markers.has_value());
  for (bool prefetched : {false, true}) {
    SCOPED_TRACE(prefetched ? "read beforehand" : "read on first use");
    // A new object for each pass starts the read counters again from zero.
    LockTables tables;
    if (prefetched) tables.prefetch(base::Context::Background());
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(writerState(&*markers, free, {}, &tables), kFree);
      EXPECT_EQ(writerState(&*markers, held, {}, &tables), kProved);
    }
    // Three rounds of two probes make six answers from one read, whether it was made beforehand or
    // by the first probe.
    EXPECT_EQ(tables.lockReads(), 1);
    EXPECT_LE(tables.mountReads(), 1);
  }
}

TEST_F(WriterLockHome, ALockFileMadeAfterTheTableWasReadIsProbedAgainstANewRead) {
  const std::string old = "0199a1b2-c3d4-7e5f-8a9b-000000000001";
  const std::string fresh = "0199a1b2-c3d4-7e5f-8a9b-000000000002";
  zarn::testing::WriteFile(Lock(old), "");
  AwaitFileClockPast(old);
  std::optional<sys::ConfinedDir> markers = writerMarkers(home_);
  ASSERT_TRUE(markers.has_value());
  LockTables tables;
  tables.prefetch(base::Context::Background());
  EXPECT_EQ(writerState(&*markers, old, {}, &tables), kFree);
  ASSERT_EQ(tables.lockReads(), 1);

  // Another client loads a thread after the read: it makes the file and locks it.
  zarn::testing::WriteFile(Lock(fresh), "");
  sys::Fd fd(::open(Lock(fresh).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  // Puts the coming second read clearly after the file's change, so that it can serve the later
  // probes too.
  AwaitFileClockPast(fresh);
  EXPECT_EQ(writerState(&*markers, fresh, {}, &tables), kProved);
  EXPECT_EQ(tables.lockReads(), 2);
  EXPECT_EQ(writerState(&*markers, old, {}, &tables), kFree);
  EXPECT_EQ(writerState(&*markers, fresh, {}, &tables), kProved);
  EXPECT_EQ(tables.lockReads(), 2);  // the new read serves the rest
}

// Both commands hold the lock through flock while sleep runs. In the second, the trailing true
// keeps the shell from replacing itself with flock, so the holder really is a child of the pid we
// know.
TEST_F(WriterLockHome, AChildOfOursOrItsDescendantHoldsOurOwnLock) {
  zarn::testing::WriteFile(Lock(), "");
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  } cases[] = {
      {"the child itself", {"/usr/bin/flock", "-x", Lock(), "sleep", "30"}},
      // A launcher whose child takes the lock: the child is in the group ours leads.
      {"a descendant", {"/bin/sh", "-c", "/usr/bin/flock -x '" + Lock() + "' sleep 30; true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys::ProcessSpec spec;
    spec.path = c.argv[0];
    spec.argv = c.argv;
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.pipe_stdin = spec.pipe_stdout = false;
    auto child = sys::Process::Start(spec);
    ASSERT_TRUE(child.ok()) << child.error().text();
    // Start returns before the child has locked the file; probing at once could find it free and
    // prove nothing.
    AwaitFlock();
    EXPECT_EQ(Probe(kId, {(*child)->pid()}), kFree);
    EXPECT_EQ(Probe(kId, {}), kProved);
    // A pid list that does not match the holder must not excuse it.
    EXPECT_EQ(Probe(kId, {(*child)->pid() + 100000}), kProved);
    child->reset();  // kills the group; the holder's exit frees the lock
    // Starts as proved so that the loop probes at least once. The lock outlives the kill until
    // each process sharing its descriptor is gone, hence the retries.
    WriterProbe after = kProved;
    for (int i = 0; i < 400 && after != kFree; ++i) {
      std::this_thread::sleep_for(5ms);
      after = Probe(kId, {});
    }
    EXPECT_EQ(after, kFree);
  }
}

TEST(WriterLock, ForeignFlockCountsOnlyHoldersOfThatFile) {
  const std::vector<sys::DeviceNumber> devices{{254, 0}, {0, 45}};
  // Maps a pid to the leader of its process group, or to nothing when unknown. For example 501
  // gives 500, which is in the own list, while 601 gives 600, which is not.
  auto groups = [](int64_t pid) -> std::optional<int64_t> {
    if (pid == 501) return 500;  // a descendant of our child 500
    if (pid == 601) return 600;
    return std::nullopt;
  };
  auto lock = [](std::string kind, int64_t pid, uint32_t major, uint32_t minor, uint64_t inode, bool waiting = false) {
    sys::FileLock l;
    l.kind = std::move(kind);
    l.pid = pid;
    l.major = major;
    l.minor = minor;
    l.inode = inode;
    l.hasFile = true;
    l.waiting = waiting;
    return l;
  };
  struct Case {
    const char* what;
    sys::FileLock l;
    bool foreign;
  } cases[] = {
      {"another process", lock("FLOCK", 777, 254, 0, 42), true},
      {"on the mount's own device", lock("FLOCK", 777, 0, 45, 42), true},
      {"our child", lock("FLOCK", 500, 254, 0, 42), false},
      {"a descendant of our child", lock("FLOCK", 501, 254, 0, 42), false},
      {"someone else's descendant", lock("FLOCK", 601, 254, 0, 42), true},
      {"an unknown pid", lock("FLOCK", -1, 254, 0, 42), true},
      {"pid zero", lock("FLOCK", 0, 254, 0, 42), true},
      {"another inode", lock("FLOCK", 777, 254, 0, 43), false},
      {"another device", lock("FLOCK", 777, 8, 1, 42), false},
      {"a waiter", lock("FLOCK", 777, 254, 0, 42, true), false},
      {"a POSIX lock", lock("POSIX", 777, 254, 0, 42), false},
  };
  for (const Case& c : cases) {
    // The wanted file is inode 42 on either listed device, and 500 is the one own pid. Pid 777 has
    // no known group and so counts as foreign.
    EXPECT_EQ(foreignFlock({c.l}, devices, 42, {500}, groups), c.foreign) << c.what;
  }
  // An own lock earlier in the list must not end the search before the foreign one.
  EXPECT_TRUE(foreignFlock({cases[2].l, cases[0].l}, devices, 42, {500}, groups));
  EXPECT_FALSE(foreignFlock({}, devices, 42, {500}, groups));
}

TEST(WriterLock, WindowsFormFromWhatTheOpenAndReadReport) {
  using Step = WindowsLockRead::Step;
  // The fields are the step reached, the error code and the bytes read. A lock violation on read
  // is the one proof; a read of 0 bytes is free, and 1 byte means content, so held.
  struct Case {
    WindowsLockRead r;
    WriterProbe want;
  } cases[] = {
      {{Step::kOpenFailed, 0, 0}, kHeld},
      {{Step::kOpenFailed, 32, 0}, kHeld},  // a sharing violation is no proof
      {{Step::kNotPlainEmpty, 0, 0}, kHeld},
      {{Step::kReadFailed, kErrorLockViolation, 0}, kProved},
      {{Step::kReadFailed, 5, 0}, kHeld},
      {{Step::kRead, 0, 0}, kFree},
      {{Step::kRead, 0, 1}, kHeld},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowsWriterState(c.r), c.want) << static_cast<int>(c.r.step) << " " << c.r.error << " " << c.r.bytes;
  }
}

}  // namespace
}  // namespace zarn::session
