// The engine step: operations whose body is the session engine, with the
// view, sync-feed and attachment branches that other components own.
#include "core/agent/errors.h"
#include "core/agent/internal/directory.h"
#include "core/agent/helpers.h"
#include "core/agent/internal/dispatch.h"
#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/base/trace.h"

namespace zarn::agent {
namespace json = base::json;
namespace {

// Null counts as absent, so a client may send a member as null instead of leaving it out.
bool present(const boost::json::object& params, std::string_view key) {
  const boost::json::value* v = params.if_contains(key);
  return v != nullptr && !v->is_null();
}

}  // namespace

// Edits params in place, then either answers through a branch that returns early or hands them to
// the engine. The order matters: flags are checked before they choose a branch, and the reply is
// adjusted only after the engine has succeeded.
base::Result<boost::json::value> Agent::engineStep(const base::Context& ctx, const caller& who, std::string_view op,
                                                   boost::json::object& params, const admission& snap) {
  if (!present(params, "providerId")) params["providerId"] = "codex";
  if (op == "thread") {
    for (const char* key : {"preview", "inlineChecks"}) {
      const boost::json::value* v = params.if_contains(key);
      // A missing flag passes but a null one does not, as null is not a bool.
      if (v != nullptr && !v->is_bool()) return errViewChanged;
    }
    if (!who.remote) params.erase("inlineChecks");
  }
  std::string projectId;
  if (const Project* p = snap.proj()) projectId = p->ProjectID;

  bool viewRead = op == "threadItem" ||
                  (op == "thread" && (present(params, "viewVersion") || json::flag(json::Find(&params, "preview"))));
  if (viewRead) {
    if (who.remote) {
      // A remote view is tied to a project id, so a call that matched no project, or one without
      // an id, is refused.
      if (projectId.empty()) return errPermission;
      const boost::json::value* given = params.if_contains("projectId");
      if (given != nullptr && !given->is_null() && (!given->is_string() || given->get_string() != projectId)) {
        return errPermission;
      }
    }
    // The desktop passes an empty id even when its folder matches a project.
    return threadView(ctx, who, op, params, who.remote ? projectId : std::string());
  }
  // An empty attachments array is present and refused; null is treated as absent and goes on to
  // the engine.
  if ((op == "send" || op == "steer") && present(params, "attachments")) return errNotAvailable;
  if (op == "attachment") return errNotAvailable;
  if (op == "thread" && present(params, "syncVersion")) {
    const boost::json::value* cursor = params.if_contains("cursor");
    // Only a read without a usable cursor is synced; a later page, with a non-empty string cursor,
    // falls through to the engine.
    if (cursor == nullptr || !cursor->is_string() || cursor->get_string().empty()) {
      return syncedRead(ctx, who, params, who.remote ? projectId : std::string());
    }
  }

  ZARN_ASSIGN_OR_RETURN(boost::json::value reply, engine_->Call(ctx, op, params));
  base::TraceMark("agent.engine");

  // Folders of the desktop's thread list become projects under automatic access.
  if (!who.remote && op == "threads" && snap.cwd.empty() && snap.st.AutoAccess && reply.is_array()) {
    discoverProjects(snap.st.Server, snap.sessionToken, reply.get_array());
  }

  if (who.remote && op == "status" && reply.is_object()) {
    boost::json::object& o = reply.get_object();
    o.erase("path");
    o["threadViewV2"] = true;
    o["previewRead"] = true;
    o["resolveNotice"] = true;
    if (inlineChecksEnabled()) o["inlineChecks"] = true;
    if (directoryBatchEnabled()) o["directoryBatch"] = true;
    // Device, login, epoch and engine instance all enter the hash, so a new epoch or an engine
    // restart under another instance id changes the version the client sees.
    o["grantVersion"] = base::hashFields(
        {snap.st.DeviceID, who.login, std::to_string(who.epoch), json::str(json::Find(&o, "instanceId"))});
    o["viewLeaseMs"] = kViewLeaseMs;
  }
  return reply;
}

}  // namespace zarn::agent
