// What a path names, seen without following a link in its last element, and
// the full resolution of a path's links.
//
//   ZARN_ASSIGN_OR_RETURN(std::optional<sys::LinkStat> st, sys::InspectNoFollow(p));
//   if (!st) ...                                   // nothing there
//   if (st->kind == sys::LinkStat::Kind::kLink) ...  // a symbolic link itself
//   ZARN_ASSIGN_OR_RETURN(std::string real, sys::ResolveLinks("/work/app"));
//
// Linux: statx without following links, and realpath; a symbolic link stands where Windows has a
// name-surrogate reparse point.
//
// Thread-safe. Errors carry an OsError (ErrnoOf).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::sys {

struct LinkStat {
  enum class Kind { kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // Unix nanoseconds
  uint32_t mode = 0;       // type and permission bits
  // As ChangeTime gives it (change_time.h), when the same inspection reads
  // it; 0 when not.
  int64_t changeTime = 0;
};

// Empty when nothing exists at the path (ENOENT); any other failure, such
// as a non-folder met on the way (ENOTDIR) or no access, is an error.
base::Result<std::optional<LinkStat>> InspectNoFollow(std::string_view path);

// The absolute, clean path with every link resolved; the path must exist.
base::Result<std::string> ResolveLinks(std::string_view path);

}  // namespace zarn::sys
