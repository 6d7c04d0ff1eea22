// Thread reads: one thread with a page of its messages, newest page first
// and older pages by cursor, answered from the engine's cache while fresh.
#include "core/base/cleanup.h"
#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/project.h"
#include "core/session/internal/writer_lock.h"

namespace zarn::session {
namespace json = base::json;

namespace {

// The limit is inclusive: a cursor of 4096 bytes goes to Codex, and one of 4097 is refused with
// errChanged before any request is made.
constexpr size_t kMaxCursorBytes = 4096;
// Compared with a strict less-than, so a state fetched 1999 ms ago still answers and one fetched
// 2000 ms ago is fetched again.
constexpr auto kFreshFor = std::chrono::seconds(2);
// Used for the newest page in view 2. A view 2 read with readOnly that is not a preview takes
// kFullTurns instead.
constexpr int64_t kCompactTurns = 4;
constexpr int64_t kFullTurns = kTurnPage;

}  // namespace

// The request parameters, parsed once in read() and then passed unchanged to readOlder or
// readNewest. The two read-only fields differ on purpose: readOnlyFlag decides whether the cache
// may answer, readOnly decides whether the thread may be joined and the result stored.
struct EngineCore::ReadRequest {
  std::string id;
  std::string cwd;
  std::string cursor;
  bool view2 = false;
  bool preview = false;
  bool readOnly = false;      // preview, or view 2 with readOnly
  bool readOnlyFlag = false;  // readOnly true, at any view version
  bool archived = false;
};

// Asks Codex for the thread without its turns and accepts it only when the id is the one asked for
// and its folder is the same project. A refusal, a missing thread object, a wrong id and a foreign
// folder all end in the same errNotInProject.
base::Result<boost::json::object> verify(const base::Context& ctx, Client& c, const std::string& id,
                                         const std::string& cwd) {
  auto reply = c.ask(ctx, "thread/read", boost::json::object{{"threadId", id}, {"includeTurns", false}});
  if (!reply.ok()) {
    // A call that ran out of time says so, rather than that the thread is gone.
    if (auto e = ctx.Err()) return *e;
    return errNotInProject;
  }
  // Points into the reply, so the object has to be copied out by the return before the reply goes
  // out of scope.
  const boost::json::object* t = json::object(&*reply, "thread");
  if (t == nullptr || json::str(t, "id") != id || !sameProject(json::str(t, "cwd"), cwd)) return errNotInProject;
  return *t;
}

// True for a thread that is live in the server and may take input directly: neither archived nor
// ephemeral, with status idle or active. Only a boolean false in canAcceptDirectInput rules it
// out; an absent or non-boolean value does not.
bool loadedThread(const boost::json::object& native) {
  if (archivedThread(native) || json::flag(&native, "ephemeral")) return false;
  const boost::json::value* direct = json::Find(&native, "canAcceptDirectInput");
  if (direct != nullptr && direct->is_bool() && !direct->get_bool()) return false;
  std::string type = json::str(json::object(&native, "status"), "type");
  return type == "idle" || type == "active";
}

// Entry for a thread read: gets a client, lets read() build the record, then adds queue details
// where they apply. A preview is passed on to sessionClient, so it fails with errDisconnected when
// no Codex is running instead of starting one.
base::Result<boost::json::value> EngineCore::readCall(const base::Context& ctx, const boost::json::object& params) {
  const bool view2 = json::number(json::Find(&params, "viewVersion")) == 2;
  const bool preview = view2 && json::flag(&params, "preview");
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, sessionClient(ctx, preview));
  ZARN_ASSIGN_OR_RETURN(boost::json::object reply, read(ctx, c, params));
  const bool archived = json::flag(&reply, "archived");
  // readOlder and readNewest compare the archived state only after asking Codex. An answer taken
  // from the cache skips that comparison, so it is made here on the finished record too.
  if (view2 && archived != json::flag(&params, "archived")) return errNotInProject;
  // Queue details go only with the newest page of an unarchived thread that is not a preview. This
  // must come before the reply is moved into the result.
  if (json::str(&params, "cursor").empty() && !archived && !preview) queueDetails(ctx, *c, params, reply);
  return boost::json::value(std::move(reply));
}

base::Result<boost::json::object> EngineCore::joinLoaded(const base::Context&, const std::shared_ptr<Client>& c,
                                                     const std::string&, const std::string&) {
  // Only a shared server has threads of other clients loaded; an own client
  // never does, and sharing is not part of this engine yet.
  (void)c;
  return errChanged;
}

// Collects the process ids that count as our own, so that a writer lock held by one of them is not
// reported as another client's. The current client is added when it differs from the given one;
// ids of zero or below are left out.
WriterProbe EngineCore::writerStateOf(const Client& c, const std::string& id) {
  std::vector<int64_t> own;
  if (c.pid() > 0) own.push_back(c.pid());
  {
    // Covers only the look at current_; the lock probe itself runs after mu_ is released. Callers
    // must not hold mu_ here.
    base::MutexLock lock(mu_);
    if (current_ && current_->pid() > 0 && current_->pid() != c.pid()) own.push_back(current_->pid());
  }
  return writerState(c, id, own);
}

base::Result<boost::json::object> EngineCore::read(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                               const boost::json::object& params) {
  ReadRequest r;
  r.id = json::str(&params, "threadId");
  r.cwd = json::str(&params, "cwd");
  r.cursor = json::str(&params, "cursor");
  r.view2 = json::number(json::Find(&params, "viewVersion")) == 2;
  r.preview = r.view2 && json::flag(&params, "preview");
  r.readOnlyFlag = json::flag(&params, "readOnly");
  // At view 1 readOnly is not honoured here, only in readOnlyFlag: such a read skips the cache but
  // its result is still stored and can answer the next full read.
  r.readOnly = r.preview || (r.view2 && r.readOnlyFlag);
  r.archived = json::flag(&params, "archived");
  if (!r.cursor.empty()) return readOlder(ctx, c, r);
  return readNewest(ctx, c, r);
}

base::Result<boost::json::object> EngineCore::readOlder(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                    const ReadRequest& r) {
  if (r.cursor.size() > kMaxCursorBytes) return errChanged;
  ZARN_ASSIGN_OR_RETURN(boost::json::object native, verify(ctx, *c, r.id, r.cwd));
  if (r.view2 && archivedThread(native) != r.archived) return errNotInProject;
  ThreadState page = fromNative(native, r.archived, clock_.Now());
  // An older page has no fallback: with false as the last argument, a refused turn list fails the
  // read instead of loading the whole thread.
  ZARN_RETURN_IF_ERROR(page.hydrateTurns(ctx, *c, r.cursor, kFullTurns, false));
  // Probed before mu_ is taken below, because writerStateOf takes mu_ itself.
  const bool held = writerStateOf(*c, r.id).held;

  ThreadRecord record;
  {
    base::MutexLock lock(mu_);
    // The requests above ran without the lock, so the client may have been replaced meanwhile; its
    // page must not be mixed with the states of another one.
    if (current_ != c) return errDisconnected;
    auto it = sessions_.find(r.id);
    const ThreadState* state = it == sessions_.end() ? nullptr : it->second.get();
    if (state != nullptr && (state->owner || (state->externalQueue && held))) {
      // The engine's own view of the thread, with the older page's messages.
      if (!sameProject(state->cwd, r.cwd)) return errNotInProject;
      // Taken without messages, which are then filled from the page together with the page's own
      // cursor, so the two stay in step.
      record = state->snapshotFor(false, r.view2);
      record.withMessages = true;
      record.messages = std::move(page.messages);
      record.nextCursor = page.older;
    } else {
      // An external-queue state that is no longer held shows the page as it is.
      if (held) page.markExternal();
      record = page.snapshotFor(true, r.view2);
    }
  }
  return std::move(record).json();
}

base::Result<boost::json::object> EngineCore::readNewest(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                     const ReadRequest& r) {
  {
    ThreadRecord record;
    bool hit = false;
    {
      base::MutexLock lock(mu_);
      auto it = sessions_.find(r.id);
      // Cached states belong to the current client, so another client's read does not use them. A
      // state of a different folder is no hit either and goes on to verify.
      if (it != sessions_.end() && current_ == c && sameProject(it->second->cwd, r.cwd)) {
        const ThreadState& t = *it->second;
        // A compact state never answers a full read.
        hit = t.owner || ((!t.compact || r.view2) && clock_.Now() - t.fetched < kFreshFor && !r.readOnlyFlag);
        if (hit) record = t.snapshotFor(true, r.view2);
      }
    }
    if (hit) return std::move(record).json();
  }

  ZARN_ASSIGN_OR_RETURN(boost::json::object native, verify(ctx, *c, r.id, r.cwd));
  if (r.view2 && archivedThread(native) != r.archived) return errNotInProject;

  std::optional<Release> lane;
  // Runs on every way out, early error returns included. It is declared after lane, so it is
  // destroyed first and still finds lane alive.
  base::ScopedCleanup unlock([&lane] {
    if (lane) (*lane)();
  });
  if (!r.readOnly && c->shared() && !r.archived && loadedThread(native) && projectReady(r.cwd)) {
    // Held until the read returns, so the join cannot race a mutation.
    ZARN_ASSIGN_OR_RETURN(Release got, acquire(ctx, r.id));
    lane = std::move(got);
    ThreadRecord record;
    bool owned = false;
    {
      // Waiting for the lane may have let another call take the thread over, so ownership is
      // looked up again; an owned state then answers without a further request.
      base::MutexLock lock(mu_);
      auto it = sessions_.find(r.id);
      if (it != sessions_.end() && it->second->owner && current_ == c && sameProject(it->second->cwd, r.cwd)) {
        owned = true;
        record = it->second->snapshotFor(true, r.view2);
      }
    }
    if (owned) return std::move(record).json();
    // The first answer may be out of date after the wait. If the thread is no longer loaded, the
    // read goes on below with this newer one.
    ZARN_ASSIGN_OR_RETURN(native, verify(ctx, *c, r.id, r.cwd));
    if (loadedThread(native)) return joinLoaded(ctx, c, r.id, r.cwd);
  }

  ThreadState fresh = fromNative(native, false, clock_.Now());
  if (!r.view2) {
    ZARN_RETURN_IF_ERROR(fresh.hydrateTurns(ctx, *c, "", kFullTurns, true));
  } else {
    // Marks the state as unfit for a later full read, whatever number of turns is loaded next.
    fresh.compact = true;
    if (r.readOnly && !r.preview) {
      ZARN_RETURN_IF_ERROR(fresh.hydrateTurns(ctx, *c, "", kFullTurns, true));
    } else {
      ZARN_RETURN_IF_ERROR(fresh.hydrateTurns(ctx, *c, "", kCompactTurns, !r.preview));
      if (!r.preview && fresh.messages.empty() && !fresh.older.empty()) {
        // The newest turns carry nothing to show: one more small page.
        ThreadState more = fromNative(native, false, clock_.Now());
        // The extra page is optional: if it fails or its cursor does not move, the first page is
        // kept as it is. Messages, positions and cursor are replaced together, so the next older
        // read continues from what is shown.
        if (more.hydrateTurns(ctx, *c, fresh.older, kCompactTurns, false).ok() && more.older != fresh.older) {
          fresh.messages = std::move(more.messages);
          fresh.positions = std::move(more.positions);
          fresh.older = std::move(more.older);
        }
        // The failure ignored above may have been an expired context, and that must still end the
        // read.
        if (auto e = ctx.Err()) return *e;
      }
    }
  }

  WriterProbe probe = writerStateOf(*c, r.id);
  if (probe.held) {
    fresh.markExternal();
    std::string type = json::str(json::object(&native, "status"), "type");
    // Being held is enough to mark the thread external. Offering its queue also needs a proved
    // holder, an unarchived thread without systemError, and a usable project folder.
    if (probe.proved && !fresh.archived && type != "systemError") {
      fresh.externalStatus(nullptr);
      if (projectReady(r.cwd)) fresh.externalQueue = true;
    }
  } else if (!projectReady(fresh.cwd)) {
    // Nobody else holds the thread, but its folder cannot be used: the messages are still shown,
    // with the lock and its reason.
    fresh.locked = true;
    fresh.reason = errProjectUnavailable.text;
  }

  ThreadRecord record;
  {
    base::MutexLock lock(mu_);
    if (current_ != c) return errDisconnected;
    auto it = sessions_.find(r.id);
    if (it != sessions_.end() && it->second->owner) {
      // Taken over meanwhile: the owned state is the one that stays current.
      if (!sameProject(it->second->cwd, r.cwd)) return errNotInProject;
      record = it->second->snapshotFor(true, r.view2);
    } else if (r.readOnly) {
      // A read-only result is returned without being stored, so it never replaces a cached state.
      record = fresh.snapshotFor(true, r.view2);
    } else {
      auto cached = std::make_shared<ThreadState>(std::move(fresh));
      // The snapshot comes first because the next line gives the pointer away.
      record = cached->snapshotFor(true, r.view2);
      cacheThread(std::move(cached));
    }
  }
  return std::move(record).json();
}

}  // namespace zarn::session
