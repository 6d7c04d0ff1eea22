/*
 * Both functions look for an OsError in the error and fall back to a neutral value without one.
 */
#include "core/sys/fd.h"

#include "core/sys/internal/os_kind.h"

namespace zarn::sys {

int ErrnoOf(const base::Error& err) {
  const OsError* os = base::As<OsError>(err);
  return os != nullptr ? os->code() : 0;
}

OsKind KindOf(const base::Error& err) {
  const OsError* os = base::As<OsError>(err);
  return os != nullptr ? KindOfCode(os->code()) : OsKind::kNone;
}

}  // namespace zarn::sys
