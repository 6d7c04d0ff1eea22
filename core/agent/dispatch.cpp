// The one dispatcher of desktop and remote operations: admission, the
// remote permission rules, preparation and the result re-check.
#include <strings.h>

#include "core/agent/errors.h"
#include "core/agent/helpers.h"
#include "core/agent/internal/dispatch.h"
#include "core/base/json.h"
#include "core/base/trace.h"
#include "core/session/steps.h"
#include "core/sys/files.h"

namespace zarn::agent {
namespace json = base::json;

bool inlineChecksEnabled() {
  auto v = sys::GetEnv("ZARN_INLINE_CHECKS");
  if (!v) return true;
  for (const char* off : {"0", "off", "false"}) {
    if (::strcasecmp(v->c_str(), off) == 0) return false;
  }
  return true;
}

base::Result<boost::json::value> Agent::Local(const base::Context& parent, std::string_view op,
                                              const boost::json::object& params) {
  ZARN_RETURN_IF_ERROR(maintenance_.enter());
  gateTicket ticket(maintenance_);
  // Close cancels what is still running before it closes the engine.
  base::ScopedContext ctx(base::WithCancel(parent));
  base::AfterFunc stop(ctx_.ctx, [&ctx] { ctx.Cancel(); });
  const Operation* row = FindOperation(op);
  if (row != nullptr && row->route == Route::kLocalEntry) return localOnly(ctx, op, params);
  return call(ctx, caller{}, op, params);
}

bool Agent::admitLocked(const caller& who) {
  if (!online_ || !st_.Enabled || who.epoch != epoch_) return false;
  return validateSharesLocked();
}

Agent::admission Agent::snapshotLocked(const caller& who, std::string_view op, const std::string& cwd) {
  admission a;
  a.st = st_;
  a.cwd = cwd;
  if (auto it = st_.Sessions.find(st_.Server); it != st_.Sessions.end()) a.sessionToken = it->second;
  a.project = project(a.st, cwd);
  const Project* p = a.proj();
  a.previewAllowed = online_ && st_.Enabled && p != nullptr && p->Shared && p->Preview;
  // Voice synchronisation arrives with voice input; until then no caller
  // is allowed it.
  a.voiceAllowed = false;
  return a;
}

base::Result<boost::json::value> Agent::call(const base::Context& parent, const caller& who, std::string_view op,
                                             boost::json::object params) {
  std::optional<gateTicket> ticket;
  std::optional<base::ScopedContext> own;
  std::optional<base::AfterFunc> stop;
  const base::Context* ctx = &parent;
  if (who.remote) {
    ZARN_RETURN_IF_ERROR(maintenance_.enter());
    ticket.emplace(maintenance_);
    own.emplace(base::WithCancel(parent));
    stop.emplace(ctx_.ctx, [&own] { own->Cancel(); });
    ctx = &own->ctx();
    // The link always names the login; a remote call without one is
    // never taken for the desktop window.
    if (who.login.empty()) return errPermission;
  }
  base::TraceMark("agent.enter");
  std::string cwd = str(params, "cwd");
  admission snap;
  {
    base::MutexLock lock(mu_);
    if (who.remote && !admitLocked(who)) return errPermission;
    snap = snapshotLocked(who, op, cwd);
  }
  base::TraceMark("agent.admitted");
  const Operation* row = FindOperation(op);
  if (!who.remote) {
    if (row == nullptr || !row->local) return errUnsupportedLocal;
    return route(*ctx, who, operation{*row, op}, params, snap);
  }
  base::Result<boost::json::value> result = [&]() -> base::Result<boost::json::value> {
    if (row == nullptr || !row->remote) return errPermission;
    operation o{*row, op};
    if (auto early = remoteRules(*ctx, who, o, params, snap)) return std::move(*early);
    base::TraceMark("agent.rules");
    return route(*ctx, who, o, params, snap);
  }();
  base::TraceMark("agent.routed");
  recheck(*ctx, who, op, params, result);
  base::TraceMark("agent.rechecked");
  return result;
}

std::optional<base::Result<boost::json::value>> Agent::remoteRules(const base::Context& ctx, const caller& who,
                                                                   const operation& o, boost::json::object& params,
                                                                   const admission& snap) {
  const Project* p = snap.proj();
  if (o.name == "threads") {
    if (snap.cwd.empty()) return directory(ctx, who, params, snap.st.Projects);
    const boost::json::value* id = params.if_contains("projectId");
    if (id != nullptr && !id->is_null()) {
      if (p == nullptr || !id->is_string() || id->get_string().empty() || id->get_string() != p->ProjectID) {
        return base::Result<boost::json::value>(errPermission);
      }
    }
    // Either way the project checks below still apply.
  } else if (o.name == "readNotice") {
    return readNotice(ctx, who, params);
  } else if (o.name == "endVisit") {
    return endVisit(who, params);
  }
  if (o.row.rule == Rule::kFree) return std::nullopt;
  if (o.row.rule == Rule::kLocal) return base::Result<boost::json::value>(errPermission);
  if (p == nullptr || !p->Shared) return base::Result<boost::json::value>(errPermission);
  switch (o.row.grant) {
    case Grant::kGit:
      if (!p->Git) return base::Result<boost::json::value>(errPermission);
      break;
    case Grant::kPreview:
      if (!p->Preview) return base::Result<boost::json::value>(errPermission);
      break;
    case Grant::kVoice:
      if (!snap.voiceAllowed) return base::Result<boost::json::value>(errPermission);
      if (o.name.substr(0, 6) == "speech" && json::flag(json::Find(&params, "trial"))) {
        return base::Result<boost::json::value>(errPermission);
      }
      break;
    case Grant::kNone:
      break;
  }
  auto real = root(snap.cwd);
  if (!real.ok() || *real != snap.cwd) return base::Result<boost::json::value>(errPermission);
  return std::nullopt;
}

void Agent::recheck(const base::Context& ctx, const caller& who, std::string_view op,
                    const boost::json::object& params, base::Result<boost::json::value>& result) {
  base::MutexLock lock(mu_);
  bool void_ = who.epoch != epoch_ || !online_ || ctx.Ended();
  if (!void_) {
    const boost::json::value* view = params.if_contains("viewVersion");
    const boost::json::value* id = params.if_contains("projectId");
    bool shareBound = op == "threadItem" || op == "resolveNotice" ||
                      (op == "thread" && view != nullptr && !view->is_null()) ||
                      (op == "threads" && (str(params, "cwd").empty() || (id != nullptr && !id->is_null())));
    void_ = shareBound && !validateSharesLocked();
  }
  if (void_) result = errPermission;
}

}  // namespace zarn::agent
