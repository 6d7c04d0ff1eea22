// Whether the agent may stop for an update, and the closing of the gate.
#include "core/agent/agent.h"
#include "core/base/json.h"
#include "core/base/sqlite.h"

namespace zarn::agent {

bool Agent::Busy() {
  if (!engine_) return false;
  if (engine_->DesktopBusy()) return true;
  for (const boost::json::value& t : engine_->Active()) {
    std::string status = base::json::str(&t, "status");
    if (status == "running" || status == "approval" || status == "question") return true;
  }
  return false;
}

bool Agent::UpdateBusy() { return !idleForUpdate(false, nullptr); }

bool Agent::TryBeginUpdate(const std::function<bool()>& allow) { return idleForUpdate(true, allow); }

bool Agent::idleForUpdate(bool begin, const std::function<bool()>& allow) {
  if (!engine_ || ctx_.ctx.Ended()) return false;
  updateGate::look seen = maintenance_.first();
  if (!seen.idle || conns_.load() != 0) return false;
  if (previews_ && previews_->Count() != 0) return false;
  // Attachment transfers and speech clips join these checks with their parts.
  if (betweenLooks_) betweenLooks_();
  base::ScopedContext ctx(base::WithTimeout(ctx_.ctx, kUpdatePing));
  {
    base::MutexLock db(dbMu_);
    if (!db_ || db_->closed() || !db_->Ping(ctx)) return false;
  }
  const base::Context& limited = ctx;
  return engine_->IfIdleForUpdate(ctx, [&] {
    // Runs under the engine's locks: only the gate's own lock is taken.
    if (conns_.load() != 0 || limited.Ended()) return false;
    return maintenance_.proceed(seen.revision, begin, allow);
  });
}

}  // namespace zarn::agent
