// The platform's own handle, process id and file mode types: the one place
// where core/sys headers name a POSIX or Windows type.
//
//   sys::NativeFile h = fd.get();   // an int on Linux, a HANDLE on Windows
//   sys::ProcessId pid = proc->pid();
//
// Plain types; no errors.
#pragma once

#include "core/base/build_config.h"

#if ZARN_OS_WINDOWS
namespace zarn::sys {
using NativeFile = void*;          // a HANDLE; windows.h stays out of our headers
inline constexpr NativeFile kNoFile = nullptr;
using ProcessId = unsigned long;   // a DWORD
using FileMode = unsigned;         // only "owner-only or not" counts: the DACL decides
}  // namespace zarn::sys
#else
#include <sys/types.h>
namespace zarn::sys {
using NativeFile = int;
inline constexpr NativeFile kNoFile = -1;
using ProcessId = pid_t;
using FileMode = mode_t;
}  // namespace zarn::sys
#endif
