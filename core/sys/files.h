// Files as the system uses them on this machine: the pinned open of a chosen
// Codex executable, PATH search, environment and home, folder creation.
//
//   ZARN_ASSIGN_OR_RETURN(sys::Fd exe, sys::OpenChosenExecutable("/opt/codex/bin/codex"));
//   ZARN_ASSIGN_OR_RETURN(std::optional<std::string> found, sys::LookPath("codex"));
//   ZARN_RETURN_IF_ERROR(sys::MakeDirs(data_dir, 0700));
//
// Thread-safe (the environment is only read). Errors: OpenChosenExecutable
// gives kErrPathMissing or kErrPathRefused; the others carry an OsError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sys/fd.h"
#include "core/sys/native.h"

namespace zarn::sys {

// Internal texts: callers map them to their own sentences.
inline constexpr base::Sentinel kErrPathMissing{"文件或其所在文件夹不存在"};
inline constexpr base::Sentinel kErrPathRefused{"不是本机磁盘上的普通可执行文件，或路径含链接"};

// Opens a chosen Codex executable so that the caller can hash and run that
// very file. The path must be absolute and already clean, its last element
// exactly "codex"; each element from "/" down is examined without following
// links (through the folder opened one step before, so nothing can be swapped
// in between): a missing element gives kErrPathMissing, a link or an element
// that cannot be examined gives kErrPathRefused; the last must be a regular
// file on a local file system (not NFS, SMB/CIFS or another network one),
// starting with the ELF magic. The descriptor is O_RDONLY | O_CLOEXEC at
// offset 0. Windows: the path must be a clean drive-letter path ending in
// "codex.exe" (any case) on a drive of type 2 or 3, with no element ending in
// "." or " " and no reparse point on the way; the file is opened with
// GENERIC_READ, FILE_SHARE_READ only, OPEN_EXISTING and
// FILE_FLAG_OPEN_REPARSE_POINT, and must start with "MZ".
base::Result<Fd> OpenChosenExecutable(std::string_view path);

// Searches $PATH for an executable regular file named name, like Go's
// exec.LookPath, but only absolute results count: relative entries, "" and "."
// are skipped, and a name with a '/' is taken only when absolute. Empty when
// nothing is found; an error only for an empty name or one with a NUL.
// Windows: entries are separated by ';' and a name without extension is
// looked for as name + ".exe"; the current folder is never searched.
base::Result<std::optional<std::string>> LookPath(std::string_view name);
// The same over an explicit list of folders separated by ':' (Windows ';').
base::Result<std::optional<std::string>> LookPathIn(std::string_view name, std::string_view dirs);

// Exists and is not a directory, links followed.
bool IsRegularOrNonDir(std::string_view path);

// $HOME when set and absolute, else the password database's entry; "" when
// neither. Windows: %USERPROFILE% when absolute, else the profile folder.
std::string HomeDir();
// The variable's value (possibly empty) when it is set.
std::optional<std::string> GetEnv(std::string_view name);
// The absolute working folder; empty when it cannot be read.
std::string WorkingDir();

// Bytes free for this user on the volume holding path (statvfs f_bavail;
// GetDiskFreeSpaceExW). Errors carry an OsError.
base::Result<uint64_t> FreeSpace(std::string_view path);
// Whether path lies on a network file system (statfs type NFS, SMB/CIFS and
// the like; GetDriveTypeW of its volume root is DRIVE_REMOTE).
base::Result<bool> IsNetworkLocation(std::string_view path);
// The path an open file or folder has now, links resolved (/proc/self/fd;
// GetFinalPathNameByHandleW, normalised, DOS volume name, \\?\ removed).
base::Result<std::string> FinalPath(NativeFile fd);

// mkdir -p: creates path and its missing parents with mode (less the umask),
// and chmods the final folder to mode when this call created it. An existing
// non-directory anywhere on the way is an error.
// Windows: a mode without group or other bits gives each created folder an
// owner-only protected DACL (the token user, full access, inherited by
// what is made inside); any other mode the default security.
base::Status MakeDirs(std::string_view path, FileMode mode);

}  // namespace zarn::sys
