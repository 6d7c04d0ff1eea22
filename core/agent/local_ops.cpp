// The operations only the desktop window has, answered before the
// dispatcher.
#include "core/agent/errors.h"
#include "core/agent/helpers.h"
#include "core/agent/internal/dispatch.h"
#include "core/base/json.h"

namespace zarn::agent {

base::Result<boost::json::value> Agent::localOnly(const base::Context& ctx, std::string_view op,
                                                  const boost::json::object& params) {
  // Both operations share one path: resetCodex leaves path and sha empty, while applyCodex must
  // supply a non-empty path and a digest of 64 characters.
  if (op == "resetCodex" || op == "applyCodex") {
    std::string path, sha;
    if (op == "applyCodex") {
      const boost::json::value* p = params.if_contains("path");
      const boost::json::value* s = params.if_contains("sha256");
      if (p == nullptr || !p->is_string() || p->get_string().empty() || s == nullptr || !s->is_string() ||
          s->get_string().size() != 64) {
        return errPermission;
      }
      path = std::string(p->get_string());
      sha = std::string(s->get_string());
    }
    // Runs under the engine's locks: it may only try the agent's lock.
    session::Commit commit = [this, path, sha]() -> base::Status {
      // Gives up instead of waiting: blocking here could deadlock with a thread that holds mu_ and
      // waits for the engine.
      if (!mu_.TryLock()) return errCommitBusy;
      CodexChoice before = st_.Codex;
      st_.Codex = CodexChoice{path, sha};
      base::Status saved = save();
      // The old choice is put back before the unlock, so no other thread sees one that was not
      // saved.
      if (!saved.ok()) st_.Codex = before;
      // TryLock has no scoped guard here, so this single unlock must come before both returns.
      mu_.Unlock();
      if (!saved.ok()) return errCommitSave;
      return base::Ok();
    };
    // The choice is stored only through commit, so an engine that fails before calling it leaves
    // st_.Codex as it was.
    ZARN_RETURN_IF_ERROR(engine_->ConfigureCodex(ctx, path, sha, commit));
    return boost::json::value(true);
  }
  if (op == "codexCheck") return boost::json::value(engine_->CheckCodex(ctx));
  if (op == "testNotice") {
    // The hook is optional; without one the caller gets an error instead of a call through an
    // empty function.
    if (!TestNotice) return errNoticeHook;
    ZARN_RETURN_IF_ERROR(TestNotice(ctx));
    return boost::json::value(true);
  }
  if (op == "launchSharedDesktop" || op == "endDesktopSharing") {
    if (!params.empty()) return errPermission;
    // Desktop sharing comes with its own part of the engine.
    return errNotAvailable;
  }
  if (op == "visibleThread") return reportVisible(ctx, params);
  return errUnsupportedLocal;
}

}  // namespace zarn::agent
