// A fake of the agent's desktop entry for the shell's tests, steered by
// files in its data directory so that a test can steer a background
// process it started:
//   fake-busy        present: Busy() and UpdateBusy() are true
//   fake-calls.jsonl every call, one JSON line {"op", "params"}, plus
//                    {"op":"start"} and {"op":"close"}
// Ops: "status" answers {"fake":true}; "echo" answers its params; "wait"
// blocks until its context ends and answers its error; "lifecycle"
// answers {}; anything else fails with "未知操作".
// Thread-safe.
#pragma once

#include "apps/desktop/agent_handle.h"

namespace zarn::desktop::testing {

AgentFactory fakeAgent();

}  // namespace zarn::desktop::testing
