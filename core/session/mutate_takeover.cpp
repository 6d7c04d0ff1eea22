// Taking a thread over from Codex (`writable`): the checks that it may be
// written by this engine, then "thread/resume", its newest turns and the
// owned view in the engine's cache. A take-over that fails once Codex may
// have loaded the thread lets it go again, so that no thread stays loaded
// in our app-server without the engine owning it: such a thread would keep
// its writer lock from every other Codex client.
#include "core/base/cleanup.h"
#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/internal/mutate.h"
#include "core/session/project.h"
#include "core/session/internal/queue_bridge.h"
#include "core/session/internal/writer_lock.h"

namespace zarn::session {
namespace json = base::json;

base::Status EngineCore::writable(const base::Context& ctx, const std::shared_ptr<Client>& c,
                              const boost::json::object& params) {
  const std::string id = json::str(&params, "threadId");
  const std::string cwd = json::str(&params, "cwd");
  const std::string start = json::str(&params, "nativeQueueStart");
  if (!projectReady(cwd)) return errProjectUnavailable;
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second->owner && current_ == c) {
      const ThreadState& t = *it->second;
      if (!sameProject(t.cwd, cwd)) return errNotInProject;
      if (!t.archived && !t.locked) return base::Ok();
      return errChanged;
    }
  }

  ZARN_ASSIGN_OR_RETURN(boost::json::object native, verify(ctx, *c, id, cwd));
  if (archivedThread(native)) return errRestoreFirst;
  if (c->shared() && loadedThread(native)) {
    if (!start.empty()) return errChanged;
    ZARN_ASSIGN_OR_RETURN(boost::json::object joined, joinLoaded(ctx, c, id, cwd));
    if (json::flag(&joined, "canWrite")) return base::Ok();
    return errChanged;
  }
  const std::string type = json::str(json::object(&native, "status"), "type");
  if (type == "active") return errBusy;
  if (type == "systemError") return errChanged;

  if (writerStateOf(*c, id).held) {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && !it->second->owner && sameProject(it->second->cwd, cwd)) it->second->markExternal();
    return errForeignWriter;
  }

  if (!c->home().empty() || !start.empty()) {
    boost::json::array queued;
    auto listed = nativeQueue(ctx, *c, id);
    if (listed.ok()) {
      queued = std::move(*listed);
    } else if (!unsupportedQueue(listed.error())) {
      return listed.error();
    }
    if (!start.empty()) {
      const boost::json::object* only = queued.size() == 1 ? json::object(&queued[0]) : nullptr;
      if (only == nullptr || json::str(only, "id") != start || !registered(ledger_.get(), ctx, params, *only)) {
        return errChanged;
      }
    } else if (!queued.empty()) {
      return errQueueWaiting;
    }
  }
  return takeOver(ctx, c, id, cwd, !start.empty());
}

base::Status EngineCore::takeOver(const base::Context& ctx, const std::shared_ptr<Client>& c, const std::string& id,
                              const std::string& cwd, bool queueStart) {
  auto hold = std::make_shared<TakeOverHold>();
  hold->c = c.get();
  {
    base::MutexLock lock(mu_);
    // A second take-over of the thread at once holds nothing back itself.
    takingOver_.emplace(id, hold);
  }
  base::ScopedCleanup unhold([this, id, hold] {
    base::MutexLock lock(mu_);
    auto it = takingOver_.find(id);
    if (it != takingOver_.end() && it->second == hold) takingOver_.erase(it);
  });
  auto guard = std::make_shared<WriteGuard>();
  auto resumed = c->askChecked(ctx, "thread/resume", boost::json::object{{"threadId", id}, {"excludeTurns", true}},
                               [guard] { return guard->admit(nullptr); });
  const bool written = guard->finish();
  if (!resumed.ok()) {
    base::Error err = resumed.error();
    {
      base::MutexLock lock(mu_);
      auto it = sessions_.find(id);
      if (it != sessions_.end() && sameProject(it->second->cwd, cwd)) {
        it->second->locked = true;
        it->second->reason = err.text();
      }
    }
    // Unless Codex plainly refused, the resume may have loaded the thread.
    if (written && !refusedByCodex(err)) releaseResume(*c, id, clock_);
    if (queueStart && written) return mutationResult(err).error();
    return err;
  }

  // Codex has the thread loaded from here on: every failure lets it go.
  auto drop = [&](base::Error err) -> base::Status {
    releaseResume(*c, id, clock_);
    return queueStart ? uncertain(err) : err;
  };
  const boost::json::object* native = json::object(&*resumed, "thread");
  auto view = std::make_shared<ThreadState>(fromNative(native != nullptr ? *native : boost::json::object(), false,
                                                  clock_.Now()));
  if (view->id != id || !sameProject(view->cwd, cwd)) return drop(errNotInProject);
  if (auto st = view->hydrate(ctx, *c); !st.ok()) return drop(st.error());
  if (!queueStart && view->busy()) {
    releaseResume(*c, id, clock_);
    return errBusy;
  }
  auto installed = install(c, std::move(view));
  if (!installed.ok()) return drop(installed.error());
  return base::Ok();
}

base::Result<boost::json::object> EngineCore::install(const std::shared_ptr<Client>& c, std::shared_ptr<ThreadState> view) {
  ThreadRecord record;
  {
    base::MutexLock lock(mu_);
    if (current_ != c) return errDisconnected;
    std::vector<Envelope> held;
    if (auto it = takingOver_.find(view->id); it != takingOver_.end() && it->second->c == c.get()) {
      // Too much held back to apply in order: the view could not be trusted.
      if (it->second->overflow) return errChanged;
      held = std::move(it->second->events);
      takingOver_.erase(it);
    }
    view->owner = true;
    view->shared = c->shared();
    view->locked = false;
    view->reason.clear();
    std::shared_ptr<ThreadState> installed = view;
    cacheThread(std::move(view));
    // What Codex said of the thread since it resumed it, as if it came now:
    // its history was read meanwhile, so a turn started then may be listed
    // as interrupted.
    for (const Envelope& env : held) {
      if (env.Method == "turn/started") installed->reopenUnended(json::str(json::object(&env.Params, "turn"), "id"));
      eventLocked(*c, env);
    }
    record = installed->snapshotFor(false, false);
    invalidate();
    scheduleIdleRelease(*c);
  }
  return std::move(record).json();
}

}  // namespace zarn::session
