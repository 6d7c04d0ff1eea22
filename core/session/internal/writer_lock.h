// Whether another Codex client writes a thread, from Codex's writer-lock
// files: while a thread is loaded, its app-server holds an exclusive flock on
// <Codex home>/thread-writer-locks/<thread id>.lock, an empty file. The
// probe never takes a lock itself (that could make Codex's own lock fail):
// it reads the kernel's lock table and tells our own app-servers' locks from
// anyone else's.
//
//   WriterProbe p = writerState(*c, threadId, {c->pid()});
//   if (p.held) t.markExternal();         // another client writes it, or may
//   if (p.proved) ...                     // a live flock of someone else: sure
//
// Thread-safe: every call opens and closes what it uses. No errors: a lock
// file that cannot be examined as expected counts as held, not proved.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/event.h"
#include "core/sys/confined.h"
#include "core/sys/proc_locks.h"

namespace zarn::session {

class Client;

inline constexpr const char* kWriterLocksFolder = "thread-writer-locks";

// (false, false): no other writer; (true, false): treated as held, the lock
// file is not as expected; (true, true): held, proved.
struct WriterProbe {
  bool held = false;
  bool proved = false;
  bool operator==(const WriterProbe&) const = default;
};

// The kernel's lock table and mount table as one probe or one listing sees
// them, read once and shared by every probe. Reading /proc/locks waits for
// the kernel to quiesce every lock user system-wide (an RCU grace period:
// 5-30 ms here), so a listing starts that read on a thread of its own beside
// its first Codex request (`prefetch`). A lock file changed at or after the
// moment the lock table's read began may carry a lock the table does not
// show yet: its probe reads the table again. Not thread-safe; the read
// begun by prefetch is joined by the destructor.
class LockTables {
 public:
  LockTables() = default;
  LockTables(const LockTables&) = delete;
  LockTables& operator=(const LockTables&) = delete;
  ~LockTables() = default;

  // Begins reading both tables now; `ctx` bounds the wait for that read
  // (when it ends first the tables count as unreadable).
  void prefetch(const base::Context& ctx);
  // Every lock, as a read begun later than `changedNs` (a file's change
  // time, on the sys::FileClockNs clock) listed them; none when /proc/locks
  // cannot be read.
  const std::vector<sys::FileLock>* locks(int64_t changedNs);
  // The device the lock table names for files on the descriptor's mount.
  std::optional<sys::DeviceNumber> deviceOf(sys::NativeFile fd);
  // How often each table was read, for tests.
  int lockReads() const { return lockReads_; }
  int mountReads() const { return mountReads_; }

 private:
  struct Read {
    int64_t began = 0;  // sys::FileClockNs when the read of /proc/locks began
    std::optional<std::vector<sys::FileLock>> locks;
  };
  static Read readLocks();
  // Takes over what prefetch read, once; false when the wait for it was cut
  // short.
  bool settle();
  void readMounts();

  std::optional<Read> table_;  // the lock table in use
  bool mountsRead_ = false;
  std::optional<std::string> mountinfo_;
  std::map<uint64_t, std::optional<sys::DeviceNumber>> devices_;  // by mount id
  int lockReads_ = 0;
  int mountReads_ = 0;
  // The prefetch: the context bounding the wait for it, what it read
  // (written by reader_ before done_ is set, read only after), and its
  // thread, declared last so that it is joined before the rest goes.
  std::optional<base::Context> ctx_;
  Read fetched_;
  std::optional<std::string> fetchedMounts_;
  base::Event done_;
  std::jthread reader_;
};

// The opened lock folder of a Codex home, or none: no home, no folder, or
// one that is not a plain folder.
std::optional<sys::ConfinedDir> writerMarkers(const std::string& home);
std::optional<sys::ConfinedDir> writerMarkers(const Client& c);

// The probe of one thread in an opened lock folder. `own` are the pids of
// our own app-servers: a lock held by one of them, or by a process in a
// group one of them leads, is not another writer.
WriterProbe writerState(const sys::ConfinedDir* markers, std::string_view threadId,
                        const std::vector<int64_t>& own, LockTables* tables = nullptr);
// The same through the client's Codex home; the folder is closed again.
WriterProbe writerState(const Client& c, std::string_view threadId, const std::vector<int64_t>& own);
bool otherWriter(const Client& c, std::string_view threadId, const std::vector<int64_t>& own);

// 36 bytes that parse as a UUID equal to its canonical hyphenated text,
// letters in either case.
bool canonicalUUID(std::string_view id);

// Whether the lock table shows a flock on the file (its inode on one of
// `devices`) held by a process that is not ours. `groupOf` gives a
// process's group.
bool foreignFlock(const std::vector<sys::FileLock>& locks, const std::vector<sys::DeviceNumber>& devices,
                  uint64_t inode, const std::vector<int64_t>& own,
                  const std::function<std::optional<int64_t>(int64_t)>& groupOf);

// The Windows probe, as a pure function of what opening the lock file
// (read-only, sharing reads, not following a final link) and reading one
// byte of it reported.
struct WindowsLockRead {
  enum class Step {
    kOpenFailed,     // the open failed
    kNotPlainEmpty,  // opened, but not a regular empty file, or not the examined one
    kReadFailed,     // the one-byte read failed with `error`
    kRead,           // the read gave `bytes` bytes
  };
  Step step = Step::kOpenFailed;
  uint32_t error = 0;
  size_t bytes = 0;
};
inline constexpr uint32_t kErrorLockViolation = 33;
WriterProbe windowsWriterState(const WindowsLockRead& r);

}  // namespace zarn::session
