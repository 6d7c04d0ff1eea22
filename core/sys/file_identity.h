// The identity of a file or folder: which object a path or descriptor
// stands for, so that another one put at the same path later (even one that
// reuses the inode number) is told apart from the original.
//
//   ZARN_ASSIGN_OR_RETURN(sys::FileIdentity was, sys::FolderIdentity("/work/app"));
//   ...
//   auto now = sys::FolderIdentity("/work/app");
//   bool same = now.ok() && *now == was;
//
// Linux: the device (st_dev), the inode number and the birth time from
// statx; where the file system records no birth time, the change time,
// which also moves when the entry's metadata or a folder's entries change,
// so such an identity errs towards "changed".
//
// Thread-safe (plain values and system calls). Errors carry an OsError
// (ErrnoOf): ENOENT for a missing path, ELOOP or ENOTDIR when the last
// element is a link, ENOTDIR when it is no folder, EINVAL for a relative
// path or one holding NUL.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error.h"
#include "core/sys/native.h"

namespace zarn::sys {

struct FileIdentity {
  uint64_t volume = 0;   // the device the object lives on
  uint64_t index = 0;    // its number on that device
  int64_t createdNs = 0; // birth time in Unix nanoseconds (see above)
  bool folder = false;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what an open descriptor refers to.
base::Result<FileIdentity> IdentityOf(NativeFile fd);

// Opens the absolute path without following a link in its last element,
// takes the identity of the folder there and closes it again.
base::Result<FileIdentity> FolderIdentity(std::string_view path);

}  // namespace zarn::sys
