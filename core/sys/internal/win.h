// What the Windows files of core/sys share: UTF-8/UTF-16 conversion, error
// values from GetLastError, and owned handles. Internal to core/sys.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sys/fd.h"

namespace zarn::sys::internal {

// Not in every mingw-w64 header set.
inline constexpr DWORD kErrorReparseRefused = 4395;  // ERROR_REPARSE_POINT_ENCOUNTERED

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);
// A handle that CreateFileW and friends gave, INVALID_HANDLE_VALUE as none.
inline Fd Own(HANDLE h) { return Fd(h == INVALID_HANDLE_VALUE ? nullptr : h); }
// OsFailure with GetLastError's value.
inline base::Error LastFailure(std::string_view what) { return OsFailure(what, static_cast<int>(::GetLastError())); }
// FILETIME as Unix nanoseconds.
int64_t UnixNs(const FILETIME& ft);
// The SID of the current process token's user as S-1-5-...; "" on failure.
std::string TokenUserSid(HANDLE token);

}  // namespace zarn::sys::internal
