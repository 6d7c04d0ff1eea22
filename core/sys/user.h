// Who and where this process is: the user's id text that per-user names
// are built from, the user configuration folder (where settings roam) and
// the running executable's path.
//
//   ZARN_ASSIGN_OR_RETURN(std::string sid, sys::UserSid());     // "1000"; "S-1-5-21-...-1001"
//   ZARN_ASSIGN_OR_RETURN(std::string cfg, sys::UserConfigDir());
//   ZARN_ASSIGN_OR_RETURN(std::string exe, sys::ExecutablePath());
//
// Linux: the real uid as decimal text, $XDG_CONFIG_HOME when absolute else
// $HOME/.config, /proc/self/exe. Windows: the SID of the process token's
// user in its string form, the roaming application-data folder
// (SHGetKnownFolderPath of FOLDERID_RoamingAppData), GetModuleFileNameW.
//
// Thread-safe. Each fails with kErrUserUnknown (and an OsError where the
// system gave one) when the system cannot tell.
#pragma once

#include <string>

#include "core/base/error.h"

namespace zarn::sys {

inline constexpr base::Sentinel kErrUserUnknown{"无法确定当前用户或程序位置"};

base::Result<std::string> UserSid();
base::Result<std::string> UserConfigDir();
base::Result<std::string> ExecutablePath();

// UserSid's text, or "" when the system cannot tell.
std::string CurrentUserId();

}  // namespace zarn::sys
