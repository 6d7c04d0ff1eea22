#include "core/transport/heartbeat.h"

#include <vector>

#include "core/base/chan.h"
#include "core/overview/overview.h"
#include "core/transport/frame.h"
#include "core/transport/link.h"

namespace zarn::transport {

void sendHeartbeats(const base::Context& ctx, const Host& host, bool delta, Link& l) {
  overview::Index index;
  const auto interval = l.timing().heartbeat;
  const base::Clock& clock = l.clock();
  base::TimePoint tick = clock.Now() + interval;
  bool updates = host.Updates != nullptr;
  while (!ctx.Ended()) {
    std::vector<overview::Event> events;
    if (host.Snapshot) events = host.Snapshot();
    overview::Beat beat = index.Next(events, delta);
    if (!l.send(heartbeatFrame(host.Name, beat)).ok()) {
      l.closeSocket();
      return;
    }
    int which;
    for (;;) {
      if (!updates) {
        which = base::Select(ctx, {}, tick, clock);
        break;
      }
      bool closed = false;
      base::RecvCase<bool> signal(host.Updates->channel(), nullptr, &closed);
      which = base::Select(ctx, {&signal}, tick, clock);
      if (!closed) break;
      updates = false;  // a closed queue never signals again; it must not spin the loop
    }
    if (which == -1) return;
    if (which == -2) {
      // A ticker: a beat sent for a signal does not move the next tick.
      auto now = clock.Now();
      while (tick <= now) tick += interval;
    }
  }
}

}  // namespace zarn::transport
