// The per-user runtime folder that holds local sockets, markers and exit
// records: $XDG_RUNTIME_DIR/zarn, else /tmp/zarn-<uid>. Linux only; on
// Windows these live in the kernel's object namespace.
//
//   ZARN_ASSIGN_OR_RETURN(std::string dir, sys::RuntimeDir());
//   std::string sock = dir + "/" + id + ".sock";
//
// The folder is created 0700 when missing; an existing one must be a real
// folder (not a link) owned by this user, and is set back to 0700 if its
// mode is wider. Anything else is kErrRuntimeDirUnsafe: a folder that
// someone else made could let them read or replace our sockets.
// Thread-safe.
#pragma once

#include <string>

#include "core/base/error.h"

namespace zarn::sys {

inline constexpr base::Sentinel kErrRuntimeDirUnsafe{"本机运行文件夹不安全或不可用"};

base::Result<std::string> RuntimeDir();

}  // namespace zarn::sys
