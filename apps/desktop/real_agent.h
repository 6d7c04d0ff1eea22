// The factory of the background agent this program runs.
#pragma once

#include "apps/desktop/agent_handle.h"

namespace zarn::desktop {

AgentFactory realAgent();

}  // namespace zarn::desktop
