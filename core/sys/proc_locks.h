// The kernel's table of file locks (/proc/locks) and the process group of a
// process, so that a lock can be told apart by who holds it without ever
// taking one ourselves.
//
//   ZARN_ASSIGN_OR_RETURN(std::string text, sys::ReadProcLocks());
//   for (const sys::FileLock& l : sys::ParseProcLocks(text))
//     if (l.kind == "FLOCK" && !l.waiting && l.inode == st.st_ino) ...
//   std::optional<int64_t> group = sys::ProcessGroupOf(l.pid);
//   std::optional<sys::DeviceNumber> dev = sys::LockDeviceOf(fd);
//
// Linux only (the parsers build everywhere; on Windows the table is empty
// and the others answer none: a lock shows itself instead as a read that
// fails with KindOf kLockViolation). Pure parsers plus reads of
// /proc; thread-safe. ReadProcLocks fails with an OsError when /proc/locks
// cannot be read; the others answer none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/sys/native.h"

namespace zarn::sys {

// One line of /proc/locks.
struct FileLock {
  std::string kind;      // "FLOCK", "POSIX", "OFDLCK", "LEASE", "DELEG", ...
  bool waiting = false;  // a "->" line: a request blocked behind a holder, not a holder
  std::string access;    // "READ", "WRITE", "UNLCK", ...
  int64_t pid = 0;       // as this process sees it; -1 or 0 when the kernel cannot tell
  bool hasFile = false;  // false for "<none>:0"
  uint32_t major = 0;    // device of the file's file system
  uint32_t minor = 0;
  uint64_t inode = 0;
};

// Every line that reads as a lock; lines that do not are skipped.
std::vector<FileLock> ParseProcLocks(std::string_view text);
// The text of /proc/locks. A table too long for one pass of the kernel is
// read more than once and comes back as the lines of every read (their
// ordinals may repeat), so that a lock held throughout is not lost to a
// release elsewhere while it was being read.
base::Result<std::string> ReadProcLocks();

// The device that the lock table names for files of mount `mountId`: the
// file system's own device, from a /proc/self/mountinfo text. It can differ
// from st_dev (overlay, btrfs subvolumes).
struct DeviceNumber {
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const DeviceNumber&) const = default;
};
std::optional<DeviceNumber> ParseMountDevice(std::string_view mountinfo, uint64_t mountId);
// The same for the mount an open descriptor lies on.
std::optional<DeviceNumber> LockDeviceOf(NativeFile fd);
// Its two steps, for callers that read the mount table once for many files:
// the mount id of an open descriptor, and the whole /proc/self/mountinfo.
std::optional<uint64_t> MountIdOf(NativeFile fd);
base::Result<std::string> ReadMountInfo();

// The process group (the fifth field) of a /proc/<pid>/stat text.
std::optional<int64_t> ParseStatGroup(std::string_view stat);
// The process group of a live process; none when it cannot be read.
std::optional<int64_t> ProcessGroupOf(int64_t pid);

}  // namespace zarn::sys
