// The routes whose bodies belong to other components. Each answers
// errNotAvailable until its component is wired in here; nothing else in the
// dispatcher needs to change for that.
#include "core/agent/errors.h"
#include "core/agent/internal/directory.h"
#include "core/agent/internal/dispatch.h"
#include "core/agent/views/thread_views.h"
#include "core/base/trace.h"
#include "core/transport/stage.h"
#include "core/workspace/pages.h"

namespace zarn::agent {

// Thread views: "threadItem", and "thread" with a view version or a
// preview. params are prepared (subject set, images gone, providerId
// present); projectId is the project's id for a remote caller and empty for
// the desktop. The reading function is engine_->Call; the read scope binds
// the caller's login, who.epoch and projectId.
base::Result<boost::json::value> Agent::threadView(const base::Context& ctx, const caller& who, std::string_view op,
                                                   boost::json::object& params, const std::string& projectId) {
  ReadHooks hooks;
  hooks.read = [this](const base::Context& c, const boost::json::object& request) {
    auto r = engine_->Call(c, "thread", request);
    base::TraceMark("agent.engine");
    return r;
  };
  hooks.stage = [](const base::Context& c, std::string_view stage, base::TimePoint start) {
    transport::RecordStage(c, stage, start);
  };
  std::string scope = readScope(params, static_cast<int64_t>(who.epoch), projectId);
  ZARN_ASSIGN_OR_RETURN(boost::json::object view, views_.readView(ctx, op, params, scope, hooks));
  base::TraceMark("agent.view");
  return boost::json::value(std::move(view));
}

// "thread" with a syncVersion and no cursor: the single-flight read gate of
// the read scope, the engine read, then the sync-feed frame.
base::Result<boost::json::value> Agent::syncedRead(const base::Context& ctx, const caller& who,
                                                   boost::json::object& params, const std::string& projectId) {
  std::string scope = readScope(params, static_cast<int64_t>(who.epoch), projectId);
  return views_.syncedRead(ctx, scope, params, [this, &params](const base::Context& c) {
    return engine_->Call(c, "thread", params);
  });
}

// "git": the change page of the project folder cwd (already checked for a
// remote caller: shared, git grant, root(cwd) == cwd). The dispatcher
// confirms the grant again after a remote query.
base::Result<boost::json::value> Agent::gitChanges(const base::Context& ctx, const std::string& cwd,
                                                   const boost::json::object& params) {
  ZARN_ASSIGN_OR_RETURN(boost::json::object page, workspace::GitQuery(ctx, cwd, &params, base::SystemClock()));
  return boost::json::value(std::move(page));
}

// Remote "threads" without cwd: the cross-project directory. Each project
// is asked through the dispatcher with the caller's login and epoch, so its
// own permission rules and re-check apply.
base::Result<boost::json::value> Agent::directory(const base::Context& ctx, const caller& who,
                                                  const boost::json::object& params,
                                                  const std::vector<Project>& projects) {
  // Each nested call counts in the update gate on its own (call enters it).
  return directoryIndex(ctx, projects, params,
                        [&](boost::json::object p) { return call(ctx, who, "threads", std::move(p)); });
}

}  // namespace zarn::agent
