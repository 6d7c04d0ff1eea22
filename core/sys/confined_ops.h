// Changes below a confined folder: exclusive creation, hard links,
// renames, removals, listing and flushing, every name one plain element
// resolved through the folder handle and never through a link.
//
//   ZARN_ASSIGN_OR_RETURN(sys::Fd f, sys::CreateExclusive(dir, ".x.tmp", O_WRONLY, 0600));
//   ZARN_RETURN_IF_ERROR(sys::RenameName(dir, ".x.tmp", "x.json"));
//
// Thread-safe as far as the folder handle is (one owner at a time).
// Failures carry an OsError (ErrnoOf): EEXIST when an exclusive name is
// taken, ENOENT when a name is missing, ELOOP for a link, EINVAL for a name
// that is not one plain element.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/sys/confined.h"
#include "core/sys/fd.h"

namespace zarn::sys {

// Creates `name`, which must not exist yet, with access O_RDWR or O_WRONLY
// and the mode (less the umask); close-on-exec.
base::Result<Fd> CreateExclusive(const ConfinedDir& dir, std::string_view name, int access, mode_t mode);
// A second name `to` for the file `from`; fails when `to` exists.
base::Status LinkName(const ConfinedDir& dir, std::string_view from, std::string_view to);
// Renames `from` to `to`, replacing what `to` named.
base::Status RenameName(const ConfinedDir& dir, std::string_view from, std::string_view to);
// Removes the name `name` (not a folder).
base::Status RemoveName(const ConfinedDir& dir, std::string_view name);
// Every name in the folder but "." and "..", in no particular order.
base::Result<std::vector<std::string>> ListNames(const ConfinedDir& dir);
// Flushes the folder's entries to disk.
base::Status SyncDir(const ConfinedDir& dir);

}  // namespace zarn::sys
