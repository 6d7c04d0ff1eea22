// Switching the engine to another Codex executable while nothing is in flight.
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"

namespace zarn::session {
namespace {
constexpr const char* kSwitchedReason = "已切换 Codex，接续时将重新核对原会话";
}  // namespace

// Callers do not queue for a switch: while one is still probing its new client, a second gets
// errSwitchBusy at once.
base::Status EngineCore::ConfigureCodex(const base::Context& ctx, const std::string& path,
                                    const std::string& sha256, const Commit& commit) {
  if (!changing_.TryLock()) return errSwitchBusy;
  base::Status st = configureChanging(ctx, CodexExecutable{path, sha256}, commit);
  changing_.Unlock();
  return st;
}

base::Status EngineCore::configureChanging(const base::Context& parent, const CodexExecutable& next,
                                       const Commit& commit) {
  if (DesktopState() != "off") return errDesktopShared;
  // An early refusal before anything is launched. An operation can still begin during the probe,
  // so swapCalls asks again under mu_.
  if (codexBusy()) return errSwitchBusy;
  base::ScopedContext ctx(base::WithTimeout(parent, kHealthTimeout, clock_));

  auto started = launchOwn(ctx, next);
  if (!started.ok()) return base::Error(codexProblem(started.error(), false).sentence);
  std::shared_ptr<Client> fresh = *started;

  base::Status st = probeNew(ctx, *fresh);
  if (st.ok()) {
    if (calls_.TryLock()) {
      st = swapCalls(ctx, fresh, next, commit);
      calls_.Unlock();
    } else {
      st = errSwitchBusy;
    }
  }
  // Reached after a failed probe, a busy calls_ or a refused swap. In all three current_ was not
  // replaced, so just the new client has to go.
  if (!st.ok()) {
    fresh->stop();
    fresh->stopped().Wait();
  }
  return st;
}

// Being signed out or offline does not rule an executable out: an auth or network problem returns
// Ok and skips the model check. With a ready account, a failed model list refuses it if the
// problem is "incompatible"; other list errors pass.
base::Status EngineCore::probeNew(const base::Context& ctx, Client& fresh) {
  auto acct = codexAccount(ctx, fresh);
  if (!acct.ok()) {
    Problem p = codexProblem(acct.error(), false);
    if (p.issue != "auth" && p.issue != "network") return base::Error(p.sentence);
    return base::Ok();
  }
  if (acct->ready) {
    auto list = models(ctx, fresh);
    if (!list.ok() && codexProblem(list.error(), true).issue == "incompatible") return errIncompatible;
  }
  return base::Ok();
}

base::Status EngineCore::swapCalls(const base::Context& ctx, const std::shared_ptr<Client>& fresh,
                               const CodexExecutable& next, const Commit& commit) {
  base::MutexLock start(start_);
  if (closed_) return errDisconnected;
  std::shared_ptr<Client> old;
  {
    base::MutexLock lock(mu_);
    if (codexBusyLocked()) return errSwitchBusy;
    if (auto e = ctx.Err()) return *e;
    if (fresh->ended()) return errDisconnected;
    // Commit comes after the last check and before the first member changes, so its error leaves
    // the engine as it was. It runs with start_ and mu_ held.
    if (commit) ZARN_RETURN_IF_ERROR(commit());
    old = current_;
    current_ = fresh;
    executable_ = next;
    invalidate();
    for (auto& [id, t] : sessions_) t->detach(kSwitchedReason);
  }
  // Stopped while calls and start are still held, so nothing sees a
  // half-switched engine.
  if (old) {
    old->stop();
    old->stopped().Wait();
  }
  return base::Ok();
}

}  // namespace zarn::session
