#include "apps/desktop/shutdown_signals.h"

namespace zarn::desktop {

// On Windows the end of a session reaches the tray application's window.
void blockShutdownSignals() {}
ShutdownSignals::ShutdownSignals(std::function<void()>) {}
ShutdownSignals::~ShutdownSignals() = default;

}  // namespace zarn::desktop
