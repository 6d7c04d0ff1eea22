// Whole-thread mutations: create a thread in a project folder, rename,
// archive and unarchive one.
#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/internal/mutate.h"
#include "core/session/project.h"
#include "core/session/internal/writer_lock.h"

namespace zarn::session {
namespace json = base::json;

// Changes whole threads in Codex first and in the engine's cache only after Codex has answered.
// Creating builds a view from the reply and hands it to install, which makes it owned. The other
// operations verify the thread, take it over through writable unless they unarchive, send one
// request and then adjust or drop the cached view. Once a thread was created, failures are
// reported as uncertain.
base::Result<boost::json::object> EngineCore::create(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                 const boost::json::object& params) {
  const std::string cwd = json::str(&params, "cwd");
  const std::string model = json::str(&params, "model");
  if (!projectReady(cwd)) return errProjectUnavailable;
  boost::json::object request{{"cwd", cwd}};
  if (!model.empty()) request["model"] = model;
  ZARN_ASSIGN_OR_RETURN(boost::json::object reply, callMutation(ctx, *c, "thread/start", std::move(request)));
  const boost::json::object* native = json::object(&reply, "thread");
  auto view = std::make_shared<ThreadState>(fromNative(native != nullptr ? *native : boost::json::object(), false,
                                                  clock_.Now()));
  // Copied because the view is moved into install, while a failed install still needs the id for
  // the release.
  const std::string id = view->id;
  // A reply without a thread ends here too: it gives an empty id, so there is nothing to release.
  if (id.empty()) return uncertain(errNotInProject);
  // The new thread is loaded in Codex: one the engine does not keep is let go.
  if (!sameProject(view->cwd, cwd)) {
    releaseResume(*c, id, clock_);
    return uncertain(errNotInProject);
  }
  auto record = install(c, std::move(view));
  if (!record.ok()) {
    releaseResume(*c, id, clock_);
    return uncertain(record.error());
  }
  return record;
}

base::Result<boost::json::object> EngineCore::threadMutation(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                         std::string_view op, const boost::json::object& params) {
  const std::string id = json::str(&params, "threadId");
  const std::string cwd = json::str(&params, "cwd");
  ZARN_ASSIGN_OR_RETURN(boost::json::object native, verify(ctx, *c, id, cwd));
  bool busy = json::str(json::object(&native, "status"), "type") == "active";
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    // The cached view may know of a running turn that the status just read does not show.
    if (it != sessions_.end() && it->second->busy()) busy = true;
  }
  // A rename may pass here, but writable still refuses a running thread the engine does not own.
  if (busy && op != "rename") return errBusy;

  std::string method = "thread/" + std::string(op);
  boost::json::object request{{"threadId", id}};
  std::string title;
  if (op == "rename") {
    title = trimSpace(json::str(&params, "title"));
    // Checked before writable, so a bad title never causes a take-over.
    if (title.empty() || title.size() > kMaxTitleBytes) return errBadTitle;
    request["name"] = title;
    method = "thread/name/set";
  }
  if (op == "unarchive") {
    if (!archivedThread(native)) return errNotArchived;
    // Repeated from writable, which is bypassed because it refuses archived threads.
    if (writerStateOf(*c, id).held) return errForeignWriter;
  } else {
    ZARN_RETURN_IF_ERROR(writable(ctx, c, params));
  }
  ZARN_RETURN_IF_ERROR(callMutation(ctx, *c, method, std::move(request)));

  base::MutexLock lock(mu_);
  // Looked up again, since the lock was not held during the call and the entry may have gone.
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    if (op == "rename") {
      it->second->title = title;
      it->second->updated = clock_.NowMillis();
    } else {
      // The next read fetches the thread afresh, in or out of the archive.
      sessions_.erase(it);
    }
  }
  invalidate();
  return boost::json::object{{"id", id}};
}

}  // namespace zarn::session
