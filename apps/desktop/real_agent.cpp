#include "apps/desktop/real_agent.h"

namespace zarn::desktop {

// The background agent joins this program with its own component; until
// then the background role refuses to start.
AgentFactory realAgent() { return nullptr; }

}  // namespace zarn::desktop
