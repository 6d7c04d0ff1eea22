/*
 * Finds out whether another process holds a thread's writer lock, from an empty marker file named
 * after the thread and the system's table of locks. writerMarkers opens the folder, writerState
 * examines the file, and foreignFlock searches the table for a holder that is not ours. A missing
 * folder or file means free; a marker that cannot be checked means held, but not proved.
 * LockTables keeps the tables for several probes and can read them ahead on a thread, whose result
 * settle must take over before either is used.
 */
#include "core/session/internal/writer_lock.h"

#include <errno.h>

#include <algorithm>
#include <cstdint>

#include "core/base/chan.h"
#include "core/session/internal/client.h"
#include "core/sys/fd.h"
#include "core/sys/file_identity.h"

namespace zarn::session {
namespace {

constexpr size_t kUUIDBytes = 36;
constexpr const char* kLockSuffix = ".lock";

// kHeld is the cautious answer when a check fails or the marker looks wrong. kProved needs a lock
// that was really seen: a foreign holder in the table, or a read refused because of a lock.
constexpr WriterProbe kFree{false, false};
constexpr WriterProbe kHeld{true, false};
constexpr WriterProbe kProved{true, true};

bool isHex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool own(int64_t pid, const std::vector<int64_t>& pids) {
  // A pid of 0 or below names no process, so it never counts as ours, even if the list contained
  // it.
  return pid > 0 && std::find(pids.begin(), pids.end(), pid) != pids.end();
}

}  // namespace

// The 36 characters are 32 hex digits, in either case, and four dashes. As nothing else passes, an
// id cannot bring a path separator into the file name built from it.
bool canonicalUUID(std::string_view id) {
  if (id.size() != kUUIDBytes) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isHex(id[i])) return false;
  }
  return true;
}

// Every failure on the way, from an empty home to an entry that is not a folder, gives nullopt,
// which writerState takes as no lock at all.
std::optional<sys::ConfinedDir> writerMarkers(const std::string& home) {
  if (home.empty()) return std::nullopt;
  auto root = sys::ConfinedDir::Open(home);
  if (!root.ok()) return std::nullopt;
  auto st = root->Examine(kWriterLocksFolder);
  if (!st.ok() || !st->has_value() || (*st)->kind != sys::FileInfo::Kind::kDirectory) return std::nullopt;
  auto folder = root->OpenDir(kWriterLocksFolder);
  if (!folder.ok()) return std::nullopt;
  return std::move(*folder);
}

std::optional<sys::ConfinedDir> writerMarkers(const Client& c) { return writerMarkers(c.home()); }

bool foreignFlock(const std::vector<sys::FileLock>& locks, const std::vector<sys::DeviceNumber>& devices,
                  uint64_t inode, const std::vector<int64_t>& ownPids,
                  const std::function<std::optional<int64_t>(int64_t)>& groupOf) {
  for (const sys::FileLock& l : locks) {
    // A waiting entry does not hold the lock yet. Inode numbers are unique only within one file
    // system, so the device is compared next.
    if (l.kind != "FLOCK" || l.waiting || !l.hasFile || l.inode != inode) continue;
    sys::DeviceNumber d{l.major, l.minor};
    if (std::find(devices.begin(), devices.end(), d) == devices.end()) continue;
    if (own(l.pid, ownPids)) continue;
    // A launcher's child that holds the lock is in the group our child leads.
    if (l.pid > 0 && groupOf) {
      std::optional<int64_t> group = groupOf(l.pid);
      if (group && own(*group, ownPids)) continue;
    }
    return true;  // a holder we cannot place is someone else
  }
  return false;
}

LockTables::Read LockTables::readLocks() {
  Read r;
  // The time is taken before the read. A file changed while the table is being read then has a
  // time no earlier than `began`, and locks() reads again.
  r.began = sys::FileClockNs();
  auto text = sys::ReadProcLocks();
  if (text.ok()) r.locks = sys::ParseProcLocks(*text);
  return r;
}

void LockTables::prefetch(const base::Context& ctx) {
  // Does nothing once a read is under way or a table is already there, so finished results are not
  // replaced.
  if (ctx_ || table_ || mountsRead_) return;
  ctx_ = ctx;
  reader_ = std::jthread([this] {
    // The thread writes only the two fetched fields and signals last; table_ and mountinfo_ are
    // left to the caller, who fills them in settle after the join.
    fetched_ = readLocks();
    if (auto text = sys::ReadMountInfo(); text.ok()) fetchedMounts_ = std::move(*text);
    done_.Set();
  });
}

bool LockTables::settle() {
  // A set ctx_ means that a prefetch is still to be taken over; without one there is nothing to
  // wait for.
  if (!ctx_) return true;
  base::EventCase done(done_);
  // If the context ends first, ctx_ stays set and the results stay with the thread, so nothing
  // half read is used.
  if (base::Select(*ctx_, {&done}) != 0) return false;
  ctx_.reset();
  reader_.join();
  table_ = std::move(fetched_);
  ++lockReads_;
  mountsRead_ = true;
  ++mountReads_;
  mountinfo_ = std::move(fetchedMounts_);
  return true;
}

const std::vector<sys::FileLock>* LockTables::locks(int64_t changedNs) {
  if (!settle()) return nullptr;
  // With `began` at 100, a file changed at 99 can use the table as it is, but one changed at 100
  // cannot: its lock may be newer than the read. INT64_MAX forces a new read every time.
  if (!table_ || changedNs >= table_->began) {
    table_ = readLocks();
    ++lockReads_;
  }
  return table_->locks ? &*table_->locks : nullptr;
}

void LockTables::readMounts() {
  if (mountsRead_) return;
  // Set before the read, so a failed read is not tried again and deviceOf goes on returning
  // nullopt.
  mountsRead_ = true;
  ++mountReads_;
  if (auto text = sys::ReadMountInfo(); text.ok()) mountinfo_ = std::move(*text);
}

std::optional<sys::DeviceNumber> LockTables::deviceOf(sys::NativeFile fd) {
  std::optional<uint64_t> mount = sys::MountIdOf(fd);
  if (!mount || !settle()) return std::nullopt;
  readMounts();
  if (!mountinfo_) return std::nullopt;
  auto known = devices_.find(*mount);
  // The result is kept by mount id, so mountinfo is searched once for each mount.
  if (known == devices_.end()) known = devices_.emplace(*mount, sys::ParseMountDevice(*mountinfo_, *mount)).first;
  return known->second;
}

WriterProbe writerState(const sys::ConfinedDir* markers, std::string_view threadId,
                        const std::vector<int64_t>& ownPids, LockTables* tables) {
  if (markers == nullptr || !canonicalUUID(threadId)) return kFree;
  // Codex names the file by the canonical (lower-case) text; Linux names
  // are case-sensitive.
  std::string name;
  for (char ch : threadId) name.push_back(lower(ch));
  name += kLockSuffix;

  auto examined = markers->Examine(name);
  // An error is not the same as a missing file: the marker may exist, so it counts as held.
  if (!examined.ok()) return kHeld;
  if (!examined->has_value()) return kFree;
  const sys::FileInfo& seen = **examined;
  if (seen.kind != sys::FileInfo::Kind::kRegular || seen.size != 0) return kHeld;

  auto file = markers->OpenRead(name);
  if (!file.ok()) {
    // Gone since it was examined: its app-server has ended.
    return sys::ErrnoOf(file.error()) == ENOENT ? kFree : kHeld;
  }
  auto opened = sys::Inspect(file->get());
  // Checked again on the open file, since the name may have come to mean another file after it was
  // examined.
  if (!opened.ok() || opened->kind != sys::FileInfo::Kind::kRegular || opened->size != 0 ||
      !opened->sameFile(seen)) {
    return kHeld;
  }
  char byte;
  auto n = sys::ReadSome(file->get(), &byte, 1);
  // Windows shows a held byte-range lock here, in the read itself.
  if (!n.ok()) return sys::KindOf(n.error()) == sys::OsKind::kLockViolation ? kProved : kHeld;
  if (*n != 0) return kHeld;

  // A file changed since the table was read may hold a lock taken since:
  // unknown counts as just changed.
  auto version = sys::VersionOf(file->get());
  const int64_t changed = version.ok() ? version->changedNs : INT64_MAX;
  // Without shared tables a local one is used, and the call reads the lock table for itself.
  LockTables once;
  LockTables& t = tables != nullptr ? *tables : once;
  const std::vector<sys::FileLock>* table = t.locks(changed);
  if (table == nullptr) return kHeld;
  std::vector<sys::DeviceNumber> devices{{opened->deviceMajor, opened->deviceMinor}};
  // Some file systems, btrfs among them, report one device for a file and another in the lock
  // table, so the mount's device is accepted too.
  if (auto lockDevice = t.deviceOf(file->get()); lockDevice && !(*lockDevice == devices.front())) {
    devices.push_back(*lockDevice);
  }
  if (foreignFlock(*table, devices, opened->inode, ownPids, sys::ProcessGroupOf)) {
    return kProved;
  }
  return kFree;
}

WriterProbe writerState(const Client& c, std::string_view threadId, const std::vector<int64_t>& ownPids) {
  std::optional<sys::ConfinedDir> markers = writerMarkers(c);
  return writerState(markers ? &*markers : nullptr, threadId, ownPids);
}

bool otherWriter(const Client& c, std::string_view threadId, const std::vector<int64_t>& ownPids) {
  // True also when the lock is only assumed, so a marker that could not be checked counts as
  // another writer.
  return writerState(c, threadId, ownPids).held;
}

// Judges the steps of a Windows read from plain values: only an empty read gives free, and only a
// lock violation gives proof.
WriterProbe windowsWriterState(const WindowsLockRead& r) {
  switch (r.step) {
    case WindowsLockRead::Step::kOpenFailed:
    case WindowsLockRead::Step::kNotPlainEmpty:
      return kHeld;
    case WindowsLockRead::Step::kReadFailed:
      return r.error == kErrorLockViolation ? kProved : kHeld;
    case WindowsLockRead::Step::kRead:
      return r.bytes == 0 ? kFree : kHeld;
  }
  // Reached only by a step value outside the enum, which is taken as held like any other doubt.
  return kHeld;
}

}  // namespace zarn::session
