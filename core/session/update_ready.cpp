// Whether the engine may be stopped for an update, decided while every one
// of its locks is held so that nothing can start in between.
#include "core/session/internal/engine_core.h"
#include "core/session/ledger.h"

namespace zarn::session {
namespace {

bool settledStatus(const std::string& s) {
  return s == "idle" || s == "failed" || s == "stopped" || s == "completed";
}

}  // namespace

bool EngineCore::updateIdleLocked() {
  if (!lanes_.empty() || !takingOver_.empty()) return false;
  bool live = current_ && !current_->ended();
  for (const auto& [id, t] : sessions_) {
    if (!t->owner) {
      // Detached while a turn ran and not read since: its outcome is open.
      if (t->status == "unknown" && t->fetched == base::TimePoint{} && t->turn != t->finalized) return false;
      continue;
    }
    if (!live || t->busy() || t->stopping || t->locked || !t->desktopRequests.empty()) return false;
    if (t->turn != t->finalized || !settledStatus(t->status)) return false;
  }
  std::string desktop = DesktopState();
  return desktop == "off" || desktop == "closed";
}

bool EngineCore::DesktopBusy() {
  std::string desktop = DesktopState();
  if (desktop == "connected" || desktop == "waiting") return true;
  if (!changing_.TryLock()) return true;  // an executable change runs
  changing_.Unlock();
  if (desktop != "closed") return false;
  if (!calls_.TryLock()) return true;
  calls_.Unlock();
  return codexBusy();
}

bool EngineCore::IfIdleForUpdate(const base::Context& ctx, const Proceed& proceed) {
  std::shared_ptr<Client> noted;
  uint64_t epoch = 0;
  {
    base::MutexLock lock(mu_);
    if (!updateIdleLocked()) return false;
    noted = current_;
    epoch = epoch_;
  }
  // No engine lock is held while the ledger's files are pinged. Without a
  // shared server there is nothing further to ask Codex.
  if (!ledger_ || !ledger_->settled(ctx)) return false;

  if (!changing_.TryLock()) return false;
  bool answer = false;
  if (calls_.TryLock()) {
    if (start_.TryLock()) {
      {
        base::MutexLock lock(mu_);
        if (!closed_ && !ctx.Ended() && current_ == noted && epoch_ == epoch && updateIdleLocked()) {
          answer = proceed ? proceed() : false;
        }
      }
      start_.Unlock();
    }
    calls_.Unlock();
  }
  changing_.Unlock();
  return answer;
}

}  // namespace zarn::session
