// The narrow idle release: see idle_release.h.
#include "core/session/idle_release.h"

#include "core/session/engine.h"

namespace zarn::session {

void Engine::scheduleIdleRelease(client&) {}

}  // namespace zarn::session
