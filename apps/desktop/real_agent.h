// The factory of the background agent this program runs.
#pragma once

#include <functional>

#include "apps/desktop/agent_handle.h"
#include "core/agent/agent.h"

namespace zarn::desktop {

AgentFactory realAgent();
// The same agent made with the options the function gives (a benchmark's
// canned engine behind the real background, say).
AgentFactory realAgent(std::function<agent::Options()> options);

}  // namespace zarn::desktop
