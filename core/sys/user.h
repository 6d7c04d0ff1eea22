// Who and where this process is: the user's id text, the per-user
// configuration folder and the running executable's path.
//
//   ZARN_ASSIGN_OR_RETURN(std::string sid, sys::UserSid());     // "1000" here, "S-1-5-21-..." on Windows
//   ZARN_ASSIGN_OR_RETURN(std::string cfg, sys::UserConfigDir());
//   ZARN_ASSIGN_OR_RETURN(std::string exe, sys::ExecutablePath());
//
// Thread-safe. Each fails with kErrUserUnknown (and an OsError where the
// system gave one) when the system cannot tell.
#pragma once

#include <string>

#include "core/base/error.h"

namespace zarn::sys {

inline constexpr base::Sentinel kErrUserUnknown{"无法确定当前用户或程序位置"};

// The text that names the current user in per-user names: on Linux the
// numeric uid in decimal, on Windows the token user's SID string.
base::Result<std::string> UserSid();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config (Windows: the roaming
// application-data folder).
base::Result<std::string> UserConfigDir();
// The absolute path of the running executable.
base::Result<std::string> ExecutablePath();

}  // namespace zarn::sys
