// How a statx result becomes a file identity. Internal to core/sys; shared
// with its tests so that the fallback without a birth time is covered.
#pragma once

#include <sys/stat.h>

#include "core/sys/file_identity.h"

namespace zarn::sys::internal {

// The mask that IdentityOf asks statx for.
inline constexpr unsigned kIdentityMask = STATX_TYPE | STATX_INO | STATX_BTIME | STATX_CTIME;

FileIdentity IdentityFromStatx(const struct statx& stx);

}  // namespace zarn::sys::internal
