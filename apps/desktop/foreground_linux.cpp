#include "apps/desktop/window_marker.h"

namespace zarn::desktop {

// The desktop window arrives with the window shell, which will ask the
// window manager for the active window; until then no window of ours can
// have the focus.
uint32_t foregroundWindowPid() { return 0; }

}  // namespace zarn::desktop
