// The update progress record "progress.json" in the staging folder: the
// highest release version ever accepted (no rollback below it, whatever
// runs) and the package whose installer was last started (never installed
// again automatically).
//
//   ZARN_ASSIGN_OR_RETURN(update::Progress p, update::Track(cfg, manual, rel));
//   ZARN_RETURN_IF_ERROR(p.MarkAttempt(cfg.Dir, rel.SHA256));  // just before the installer
//
// Called from the update run only, one at a time; the file is replaced
// whole through ".progress.tmp". Refusals: kErrStagingDir (also for a
// damaged record, which blocks until removed), kErrDowngrade, kErrAttempted.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sys/confined.h"
#include "core/update/feed.h"

namespace zarn::update {

inline constexpr std::string_view kProgressFile = "progress.json";
inline constexpr std::string_view kProgressTemp = ".progress.tmp";
inline constexpr size_t kMaxProgressBytes = 1024;

struct Progress {
  std::string Highest;
  std::string Attempt;

  // Sets Attempt (a package's SHA-256, or "" to clear) here and in the file.
  base::Status MarkAttempt(std::string_view dir, std::string_view attempt);
  base::Status save(const sys::ConfinedDir& dir) const;
};

base::Result<Progress> Track(const Config& cfg, bool manual, const Release& rel);

}  // namespace zarn::update
