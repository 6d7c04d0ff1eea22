// The window marker: a desktop window process marks its existence for its
// whole life, so that the background (which cannot call it) can tell that a
// window runs for this user and data directory.
//
//   ZARN_ASSIGN_OR_RETURN(auto mark, markWindow(app));   // held until the window ends
//   if (windowRunning(app)) ...
//
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "apps/desktop/app.h"
#include "core/sys/marker.h"

namespace zarn::desktop {

// The single-instance id followed by "-window" (Windows: under "Global\").
std::string windowMarker(const App& app);
// Creates or opens the marker; a marker another window holds is success.
base::Result<std::unique_ptr<sys::Marker>> markWindow(const App& app);

// The process owning the foreground window if it is visible; 0 when none
// or when the system cannot tell.
uint32_t foregroundWindowPid();

}  // namespace zarn::desktop
