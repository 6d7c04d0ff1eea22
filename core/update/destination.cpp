#include "core/sys/files.h"
#include "core/sys/path.h"
#include "core/update/errors.h"
#include "core/update/internal/staging.h"

namespace zarn::update {

base::Result<sys::ConfinedDir> destination(std::string_view path) {
  const std::string p(path);
  if (!sys::path::IsAbs(p) || sys::path::Clean(p) != p || sys::path::Dir(p) == p) return kErrStagingDir;
  if (!sys::MakeDirs(p, 0700).ok()) return kErrStagingDir;
  // Through the parent, so that a link in the last element fails to open.
  auto parent = sys::ConfinedDir::Open(sys::path::Dir(p));
  if (!parent.ok()) return kErrStagingDir;
  auto dir = parent->OpenDir(sys::path::Base(p));
  if (!dir.ok()) return kErrStagingDir;
  return std::move(*dir);
}

}  // namespace zarn::update
