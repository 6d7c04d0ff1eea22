#include "apps/desktop/identity.h"

namespace zarn::desktop {

// Linux paths are case-sensitive: two folders differing in case are two
// data directories.
std::string instanceDirKey(std::string_view dir) { return std::string(dir); }

}  // namespace zarn::desktop
