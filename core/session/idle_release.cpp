// The narrow idle release: see idle_release.h.
#include "core/session/internal/idle_release.h"

#include "core/session/internal/engine_core.h"

namespace zarn::session {

void EngineCore::scheduleIdleRelease(Client&) {}

}  // namespace zarn::session
