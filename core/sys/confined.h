// Folders as confined roots: names resolved below an open folder handle
// only, never through a link, so that nothing swapped in on the way can lead
// elsewhere; and the link-free walk of a whole folder chain.
//
//   ZARN_ASSIGN_OR_RETURN(sys::ConfinedDir home, sys::ConfinedDir::Open(codexHome));
//   ZARN_ASSIGN_OR_RETURN(sys::ConfinedDir locks, home.OpenDir("thread-writer-locks"));
//   ZARN_ASSIGN_OR_RETURN(std::optional<sys::FileInfo> st, locks.Examine(name));
//   ZARN_ASSIGN_OR_RETURN(sys::Fd f, locks.OpenRead(name));
//   sys::Walk w = sys::WalkWithoutLinks("/work/app/src");
//
// A ConfinedDir is move-only and owned by one thread at a time; the free
// functions are thread-safe. Failures carry an OsError (ErrnoOf): a name
// that is a link fails with ELOOP, a missing one with ENOENT, and a name
// that is not one plain element ("", ".", "..", or with "/" or NUL) with
// EINVAL (KindOf: kLink, kNotFound, kInvalid on every platform).
//
// Windows: the folder is a directory handle and names are opened relative
// to it (NtCreateFile with RootDirectory) with FILE_OPEN_REPARSE_POINT, a
// reparse point refused; a name must also hold no '\' or ':'. FileInfo's
// device is the volume serial number and its inode the file index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sys/fd.h"

namespace zarn::sys {

// What an examination found, links not followed.
struct FileInfo {
  enum class Kind { kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;
  uint64_t size = 0;
  uint64_t device = 0;  // st_dev
  uint64_t inode = 0;
  uint32_t deviceMajor = 0;
  uint32_t deviceMinor = 0;
  uint64_t links = 0;  // hard links to the file

  bool sameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
};

// What an open descriptor refers to.
base::Result<FileInfo> Inspect(NativeFile fd);

class ConfinedDir {
 public:
  // Opens a folder as a root. Links on the way to the root itself are
  // followed: the root is the caller's choice; only what lies below it is
  // confined.
  static base::Result<ConfinedDir> Open(std::string_view path);

  ConfinedDir(ConfinedDir&&) = default;
  ConfinedDir& operator=(ConfinedDir&&) = default;

  // The sub-folder `name` (one element) as a root of its own; a link fails.
  base::Result<ConfinedDir> OpenDir(std::string_view name) const;
  // The entry `name` (one element) without following a link; none when it
  // does not exist.
  base::Result<std::optional<FileInfo>> Examine(std::string_view name) const;
  // Opens the entry `name` (one element) read-only, never through a link and
  // without blocking on a FIFO or taking a terminal; the descriptor is in
  // blocking mode again when returned.
  base::Result<Fd> OpenRead(std::string_view name) const;
  // Creates the file `name` (one element) for reading and writing, owner-only
  // (0600; Windows a protected DACL for the token user), failing with
  // kExists when anything stands there already, a link included.
  base::Result<Fd> CreateExclusive(std::string_view name) const;
  // Makes `to` a second hard link to the file `from` (both one element);
  // fails with kExists when `to` exists. A link at `from` is not followed.
  base::Status Link(std::string_view from, std::string_view to) const;
  // Removes the file `name` (one element; a link itself, never its target).
  base::Status Remove(std::string_view name) const;

  NativeFile fd() const { return fd_.get(); }

 private:
  explicit ConfinedDir(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// The walk of an absolute, clean path from "/" down, each element examined
// without following links through the folder opened one step before.
struct Walk {
  enum class Stop {
    kEnd,        // every element exists and none is a link
    kMissing,    // element `found` does not exist
    kLink,       // element `found` is a link
    kNotFolder,  // element `found` is no folder, and more elements follow it
    kFailed,     // element `found` could not be examined, or the path is not absolute and clean
  };
  Stop stop = Stop::kFailed;
  size_t found = 0;           // elements examined and passed before the stop
  bool lastIsFolder = false;  // with kEnd: the last element (or "/" itself) is a folder
};
Walk WalkWithoutLinks(std::string_view path);

}  // namespace zarn::sys
