// Who runs this process and where their settings roam: the user id text
// that per-user names are built from, and the user configuration folder.
//
//   std::string id = sys::CurrentUserId();    // "1000"; "S-1-5-21-...-1001"
//   ZARN_ASSIGN_OR_RETURN(std::string dir, sys::UserConfigDir());
//   std::string data = sys::path::Join(dir, "Zarn");
//
// Linux: the real uid as decimal text, and $XDG_CONFIG_HOME when absolute,
// else $HOME/.config. Windows: the SID of the process token's user in its
// string form, and the roaming application-data folder
// (SHGetKnownFolderPath of FOLDERID_RoamingAppData).
//
// Thread-safe. CurrentUserId gives "" when the token cannot be read;
// UserConfigDir fails with kErrNoUserFolder.
#pragma once

#include <string>

#include "core/base/error.h"

namespace zarn::sys {

inline constexpr base::Sentinel kErrNoUserFolder{"找不到当前用户的配置文件夹"};

std::string CurrentUserId();
base::Result<std::string> UserConfigDir();
// The computer's host name (gethostname; GetComputerNameExW with
// ComputerNamePhysicalDnsHostname); "" when it cannot be read.
std::string HostName();

}  // namespace zarn::sys
