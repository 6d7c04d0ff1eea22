#include <windows.h>

#include "apps/desktop/window_marker.h"

namespace zarn::desktop {

// Yields 0 when there is no foreground window, it is hidden, or its owner can't be determined.
uint32_t foregroundWindowPid() {
  HWND w = ::GetForegroundWindow();
  if (w == nullptr || !::IsWindowVisible(w)) return 0;
  DWORD pid = 0;
  if (::GetWindowThreadProcessId(w, &pid) == 0) return 0;
  return pid;
}

}  // namespace zarn::desktop
