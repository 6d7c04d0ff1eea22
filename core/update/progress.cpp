/*
 * Keeps the highest accepted version and the last attempted package in one small JSON file and
 * decides by it whether a release may proceed. Track loads the record, tests the release against
 * it and saves only when the version text changes. MarkAttempt does not reload: it writes the
 * Highest its object holds, so it belongs on the value Track has just returned.
 */
#include "core/update/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/base/json.h"
#include "core/sys/confined_ops.h"
#include "core/update/errors.h"
#include "core/update/internal/staging.h"
#include "core/update/version.h"

namespace zarn::update {
namespace {

// A member read without regard to letter case; a value that is neither a
// text nor null makes the record unreadable.
bool member(const base::json::Object& o, std::string_view name, std::string& out) {
  const base::json::Value* v = base::json::FindFold(&o, name);
  // A missing or null member leaves out as it was, which is empty for a fresh Progress.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = base::json::str(v);
  return true;
}

base::Result<Progress> load(const sys::ConfinedDir& dir) {
  auto info = dir.Examine(kProgressFile);
  if (!info.ok()) return kErrStagingDir;
  if (!*info) return Progress{};
  if ((*info)->kind != sys::FileInfo::Kind::kRegular || (*info)->size > kMaxProgressBytes) return kErrStagingDir;
  auto text = readSmall(dir, kProgressFile, kMaxProgressBytes);
  // readSmall may return one byte over the limit, which reveals a file that grew after Examine.
  if (!text.ok() || text->size() > kMaxProgressBytes) return kErrStagingDir;
  auto obj = base::json::ParseObject(*text);
  if (!obj.ok()) return kErrStagingDir;
  Progress p;
  if (!member(*obj, "Highest", p.Highest) || !member(*obj, "Attempt", p.Attempt)) return kErrStagingDir;
  return p;
}

}  // namespace

base::Status Progress::save(const sys::ConfinedDir& dir) const {
  // A temporary file left by an interrupted save would make the exclusive create below fail.
  auto gone = sys::RemoveName(dir, kProgressTemp);
  if (!gone.ok() && sys::ErrnoOf(gone.error()) != ENOENT) return kErrStagingDir;
  base::json::Object o;
  o["Highest"] = Highest;
  o["Attempt"] = Attempt;
  const std::string text = base::json::Write(o) + "\n";
  auto fd = sys::CreateExclusive(dir, kProgressTemp, O_WRONLY, 0600);
  if (!fd.ok()) return kErrStagingDir;
  // The data is flushed before the rename, so that a crash cannot leave the final name on a
  // half-written record.
  bool ok = sys::WriteAll(fd->get(), text).ok() && ::fsync(fd->get()) == 0;
  // close stands first so that it runs even after a failed write.
  ok = ::close(fd->release()) == 0 && ok;
  ok = ok && sys::RenameName(dir, kProgressTemp, kProgressFile).ok();
  if (!ok) {
    (void)sys::RemoveName(dir, kProgressTemp);
    return kErrStagingDir;
  }
  // The rename itself must outlast a crash, or an older Highest comes back.
  (void)sys::SyncDir(dir);
  return base::Ok();
}

base::Status Progress::MarkAttempt(std::string_view path, std::string_view attempt) {
  ZARN_ASSIGN_OR_RETURN(sys::ConfinedDir dir, destination(path));
  Attempt = std::string(attempt);
  return save(dir);
}

base::Result<Progress> Track(const Config& cfg, bool manual, const Release& rel) {
  ZARN_ASSIGN_OR_RETURN(sys::ConfinedDir dir, destination(cfg.Dir));
  ZARN_ASSIGN_OR_RETURN(Progress p, load(dir));
  if (!p.Highest.empty()) {
    version highest, offered;
    // An unreadable version on either side counts as a downgrade; an equal one passes.
    if (!parseVersion(p.Highest, highest) || !parseVersion(rel.Version, offered) || compare(offered, highest) < 0) {
      return kErrDowngrade;
    }
  }
  // Tested before the save, so a package refused here does not raise Highest.
  if (!manual && !p.Attempt.empty() && p.Attempt == rel.SHA256) return kErrAttempted;
  if (p.Highest == rel.Version) return p;
  p.Highest = rel.Version;
  ZARN_RETURN_IF_ERROR(p.save(dir));
  return p;
}

}  // namespace zarn::update
