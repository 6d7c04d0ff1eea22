// The per-platform half of KindOf. Internal to core/sys.
#pragma once

#include "core/sys/fd.h"

namespace zarn::sys {

// What a platform code (errno, or a Windows error) means.
OsKind KindOfCode(int code);

}  // namespace zarn::sys
