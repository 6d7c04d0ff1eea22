// The heartbeat task of one signalling connection: the thread-status
// events of the agent's Snapshot, checked, ordered and capped by
// core/overview (only the changes on a delta connection), sent at once,
// then every heartbeat interval and whenever the Host's Updates signals.
//
//   l.start([&l, ctx = l.context(), delta] { sendHeartbeats(ctx, l.host(), delta, l); });
//
// Runs on its own task until ctx ends or a send fails; a failed send
// closes the connection's socket, which ends the frame loop. No errors.
#pragma once

#include "core/base/context.h"

namespace zarn::transport {

struct Host;
class Link;

void sendHeartbeats(const base::Context& ctx, const Host& host, bool delta, Link& l);

}  // namespace zarn::transport
