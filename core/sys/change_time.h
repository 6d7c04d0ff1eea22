// The change time of a file system entry (the last change of its data or
// metadata), read without following a link in the last element.
//
//   ZARN_ASSIGN_OR_RETURN(int64_t t, sys::ChangeTime("/work/app/main.cpp"));
//
// Units are those of a Windows FILETIME: 100 ns since 1601-01-01 UTC, on
// both platforms. Linux: statx with AT_SYMLINK_NOFOLLOW; Windows: the
// ChangeTime of FILE_BASIC_INFO through a handle opened on the entry itself.
//
// Thread-safe. Errors carry an OsError (ErrnoOf) on Linux.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error.h"

namespace zarn::sys {

// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

base::Result<int64_t> ChangeTime(std::string_view path);

}  // namespace zarn::sys
