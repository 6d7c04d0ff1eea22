// The identities every role derives at start: the data directory, the
// single-instance id and the instance pipe name. Every pipe, marker and lock
// name comes from the id, so all of them are per user and per data directory.
//
//   ZARN_ASSIGN_OR_RETURN(std::string dir, desktop::dataDirectory());
//   std::string id = desktop::singleInstanceId(sid, dir);  // "Zarn-Ostrel-<64 hex>"
//
// Pure except dataDirectory (environment, working folder). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::desktop {

inline constexpr char kDataDirEnv[] = "ZARN_DATA_DIR";

// ZARN_DATA_DIR when not empty, else <user configuration folder>/Zarn/Ostrel-1;
// made absolute against the working folder and cleaned. errNoDataDir.
base::Result<std::string> dataDirectory();
// "Zarn-Ostrel-" + lower-case hex SHA-256 of the SID text followed by the
// data directory (lower-cased on Windows, where paths fold case; as it is
// on Linux).
std::string singleInstanceId(std::string_view sid, std::string_view dir);
// The instance pipe's name; the platform layer places it (Windows:
// \\.\pipe\<id>; Linux: <runtime>/<id>.sock).
std::string pipeName(std::string_view sid, std::string_view dir);
// The data directory as the single-instance id sees it.
std::string instanceDirKey(std::string_view dir);

}  // namespace zarn::desktop
