/*
 * Derives one marker name from the app's pipe, so that holding and checking a window agree on it.
 */
#include "apps/desktop/window_marker.h"

#include "apps/desktop/pipe_server.h"

namespace zarn::desktop {

std::string windowMarker(const App& app) { return app.pipe + "-window"; }

base::Result<std::unique_ptr<sys::Marker>> markWindow(const App& app) { return sys::Marker::Hold(windowMarker(app)); }

bool windowRunning(const App& app) { return sys::MarkerHeld(windowMarker(app)); }

bool windowFocused(const App& app) {
  uint32_t pid = app.windowPID.load();
  // 0 is also foregroundWindowPid()'s answer for no window, and two zeros would compare equal.
  if (pid == 0) return false;
  return foregroundWindowPid() == pid;
}

}  // namespace zarn::desktop
