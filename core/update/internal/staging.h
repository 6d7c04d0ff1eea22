// The staging folder's files and their ownership records. Internal to
// core/update; shared with its tests.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sys/confined.h"
#include "core/sys/fd.h"

struct statx;

namespace zarn::update {

inline constexpr std::string_view kStagingFolder = "verified-updates";
inline constexpr size_t kIdentityChars = 40;

std::string partName(std::string_view token);
std::string recordName(std::string_view token);
// The token of a record name, or "" when the name is no record's.
std::string recordToken(std::string_view name);

// The staging folder's handle, the folder made owner-only with its parents
// when missing; kErrStagingDir when the path is not absolute and clean, is
// a root, or is not a real folder.
base::Result<sys::ConfinedDir> destination(std::string_view path);

// 40 lower-case hex characters naming the open file on its volume, or ""
// when that cannot be read, for a folder or a link, and where the file
// system keeps no birth time (the change time moves with links and
// renames, so it cannot pin a file).
std::string identity(int fd);
// The same from a statx answer.
std::string identityFromStatx(const struct statx& stx);

// Writes the ownership record of token: the part file's identity.
base::Status recordFile(const sys::ConfinedDir& dir, const std::string& token, int part);
// Removes the token's part and setup files that the record names, then the
// record; false when anything was left.
bool cleanRecord(const sys::ConfinedDir& dir, std::string_view record, std::string_view token);

// Reads all of a small file through the handle, at most limit + 1 bytes.
base::Result<std::string> readSmall(const sys::ConfinedDir& dir, std::string_view name, size_t limit);

}  // namespace zarn::update
