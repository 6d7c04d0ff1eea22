/*
 * Ties each staged file to a record that holds the file's identity, so that cleanup deletes only
 * what staging made. recordFile writes the identity of an open part file under a name with its
 * token; Cleanup finds records by that name and cleanRecord compares the files under both possible
 * names with it. The record is removed last, so a failed removal can be tried again.
 */
#include <sys/stat.h>
#include <cerrno>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include "core/sys/confined_ops.h"
#include "core/sys/path.h"
#include "core/update/errors.h"
#include "core/update/internal/staging.h"
#include "core/update/platform.h"
#include "core/update/staging.h"

namespace zarn::update {
namespace {

const RE2& recordPattern() {
  static const RE2 re(R"(^\.owned-([a-zA-Z0-9]{20,64})$)");
  return re;
}

// Removes `name` when it is a regular file of the given identity; true when
// nothing of the record's is left under it.
bool removeOwned(const sys::ConfinedDir& dir, const std::string& name, std::string_view owned) {
  auto info = dir.Examine(name);
  if (!info.ok()) return false;
  if (!*info) return true;
  if ((*info)->kind != sys::FileInfo::Kind::kRegular) return true;  // not ours to judge
  auto fd = dir.OpenRead(name);
  if (!fd.ok()) return false;
  // Taken from the open file, not from the name.
  std::string id = identity(fd->get());
  fd->reset();
  if (id.empty()) return false;
  if (id != owned) return true;  // something else took the name: never deleted
  return sys::RemoveName(dir, name).ok();
}

}  // namespace

std::string partName(std::string_view token) { return ".zarn-" + std::string(token) + ".part"; }
std::string recordName(std::string_view token) { return ".owned-" + std::string(token); }

std::string recordToken(std::string_view name) {
  std::string token;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), recordPattern(), &token)) return "";
  return token;
}

base::Result<std::string> readSmall(const sys::ConfinedDir& dir, std::string_view name, size_t limit) {
  ZARN_ASSIGN_OR_RETURN(sys::Fd fd, dir.OpenRead(name));
  std::string out;
  char buf[1024];
  while (out.size() <= limit) {
    // Asks for at most one byte beyond the limit, so callers can tell a file that is too long.
    // With a limit of 1024 and a longer file, full reads take 1024 bytes and then 1.
    ZARN_ASSIGN_OR_RETURN(size_t n, sys::ReadSome(fd.get(), buf, std::min(sizeof buf, limit + 1 - out.size())));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// The caller keeps ownership of part; an existing record of the same token makes the exclusive
// create fail.
base::Status recordFile(const sys::ConfinedDir& dir, const std::string& token, int part) {
  std::string id = identity(part);
  if (id.empty()) return kErrStagingDir;
  const std::string name = recordName(token);
  ZARN_ASSIGN_OR_RETURN(sys::Fd fd, sys::CreateExclusive(dir, name, O_WRONLY, 0600));
  bool ok = sys::WriteAll(fd.get(), id).ok() && ::fsync(fd.get()) == 0;
  ok = ::close(fd.release()) == 0 && ok;
  if (!ok) {
    (void)sys::RemoveName(dir, name);
    return kErrStagingDir;
  }
  return base::Ok();
}

bool cleanRecord(const sys::ConfinedDir& dir, std::string_view record, std::string_view token) {
  auto info = dir.Examine(record);
  // A record cut short by a crash has another size; it is left in place and reported as not
  // cleaned.
  if (!info.ok() || !*info || (*info)->kind != sys::FileInfo::Kind::kRegular || (*info)->size != kIdentityChars) {
    return false;
  }
  auto owned = readSmall(dir, record, kIdentityChars);
  if (!owned.ok() || owned->size() != kIdentityChars) return false;
  // The file may stand under its part name or its setup name, depending on how far staging got; a
  // rename does not change its identity.
  for (const std::string& name : {partName(token), hostPlatform().setupName(token)}) {
    if (!removeOwned(dir, name, *owned)) return false;
  }
  return sys::RemoveName(dir, record).ok();
}

bool Cleanup(std::string_view path) {
  struct stat st {};
  // Tested before destination is called, so a missing folder counts as clean.
  if (::lstat(std::string(path).c_str(), &st) != 0 && errno == ENOENT) return true;
  auto dir = destination(path);
  if (!dir.ok()) return false;
  auto names = sys::ListNames(*dir);
  if (!names.ok()) return false;
  bool all = true;
  for (const std::string& name : *names) {
    std::string token = recordToken(name);
    if (token.empty()) continue;
    // The call stands before "&& all", so one failure does not keep later records from being
    // tried.
    all = cleanRecord(*dir, name, token) && all;
  }
  return all;
}

}  // namespace zarn::update
