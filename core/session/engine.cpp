/*
 * Runs named session operations against one Codex client that is started on demand and shared by
 * the callers. A call is checked first; reads then go straight to the client or the ledger, while
 * a mutation is claimed in the ledger, waits its turn in a lane, runs, and has its outcome
 * recorded before the lane is freed. Launching and closing exclude each other through start_, and
 * mu_ covers the shared maps and the current client for short steps only. When a client is
 * discarded, cached lists are dropped and the known threads are detached.
 */
#include "core/session/internal/engine_core.h"

#include <deque>

#include "core/base/json.h"
#include "core/session/errors.h"
#include "core/session/ledger.h"
#include "core/sys/files.h"
#include "core/sys/path.h"

namespace zarn::session {
namespace json = base::json;

namespace {

constexpr const char* kDetachedReason = "Codex 连接已断开，请重新核实会话状态";
constexpr size_t kMaxThreadIdBytes = 256;

// True for the empty string as well, since the search then finds nothing.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

bool isMutation(std::string_view op) {
  for (const char* m : {"send", "stop", "steer", "create", "decide", "rename", "archive", "unarchive"}) {
    if (op == m) return true;
  }
  return false;
}

}  // namespace

// Waiters are admitted one at a time, first come first served: the holder
// hands the lane straight to the oldest waiter.
struct EngineCore::MutationLane {
  std::mutex mu;
  // Stays true while the lane passes from one holder to the next; it turns false only when give
  // finds nobody waiting.
  bool held = false;
  std::deque<std::shared_ptr<base::Waiter>> queue;
  std::shared_ptr<base::Waiter> granted;  // the waiter the lane was handed to
  int64_t refs = 0;                      // under the engine's mu

  // Returns ok with the lane held, or the context's error with this caller out of the queue, so a
  // failed take needs no give.
  base::Status take(const base::Context& ctx) {
    auto me = std::make_shared<base::Waiter>();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!held && queue.empty()) {
        held = true;
        return base::Ok();
      }
      queue.push_back(me);
    }
    // Registered before the loop's first test: a context that ended earlier is seen by Ended
    // below, and one that ends later wakes the waiter.
    ctx.Done().waiters().Add(me.get());
    base::Status result;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        // Tested before the context, because give has already taken this waiter off the queue.
        // Leaving with an error here would keep the lane held with no one to release it.
        if (granted == me) {
          granted.reset();
          break;  // ours now; the caller tests the context once more
        }
        if (ctx.Ended()) {
          queue.erase(std::find(queue.begin(), queue.end(), me));
          result = *ctx.Err();
          break;
        }
      }
      // There is no deadline of its own; a grant or the end of the context wakes it, and the loop
      // then finds out which.
      me->WaitUntil(base::TimePoint::max());
    }
    // The context was given a raw pointer, which must be gone before the last shared owner of the
    // waiter is.
    ctx.Done().waiters().Remove(me.get());
    return result;
  }

  void give() {
    std::lock_guard<std::mutex> lock(mu);
    if (queue.empty()) {
      held = false;
      return;
    }
    // held is left true, so a newcomer arriving before the waiter has woken joins the queue and
    // cannot overtake it.
    granted = queue.front();
    queue.pop_front();
    granted->Wake();
  }
};

base::Result<std::unique_ptr<Engine>> NewWithCodex(const std::string& dir, const std::string& path,
                                                   const std::string& sha256, const base::Clock& clock) {
  if (dir.empty()) return errStore;
  std::string abs = dir;
  if (!sys::path::IsAbs(abs)) {
    // A relative folder is resolved once, here, so a later change of working directory does not
    // move the engine's data.
    std::string cwd = sys::WorkingDir();
    if (cwd.empty()) return errStore;
    abs = sys::path::Join(cwd, abs);
  }
  abs = sys::path::Clean(abs);
  if (!sys::MakeDirs(abs, 0700).ok()) return errStore;
  std::unique_ptr<EngineCore> core(new EngineCore(abs, CodexExecutable{path, sha256}, clock));
  ZARN_ASSIGN_OR_RETURN(core->ledger_, Ledger::Open(abs, clock));
  core->instance_ = core->ledger_->instance();
  return std::unique_ptr<Engine>(new Engine(std::move(core)));
}

Engine::Engine(std::unique_ptr<EngineCore> core) : core_(std::move(core)) {}
Engine::~Engine() = default;
base::Result<boost::json::value> Engine::Call(const base::Context& ctx, std::string_view op,
                                              const boost::json::object& params) {
  return core_->Call(ctx, op, params);
}
boost::json::array Engine::Active() { return core_->Active(); }
void Engine::Close() { core_->Close(); }
boost::json::object Engine::CheckCodex(const base::Context& ctx) { return core_->CheckCodex(ctx); }
base::Status Engine::ConfigureCodex(const base::Context& ctx, const std::string& path, const std::string& sha256,
                                    const Commit& commit) {
  return core_->ConfigureCodex(ctx, path, sha256, commit);
}
bool Engine::codexBusy() { return core_->codexBusy(); }
std::string Engine::DesktopState() { return core_->DesktopState(); }
bool Engine::DesktopBusy() { return core_->DesktopBusy(); }
bool Engine::IfIdleForUpdate(const base::Context& ctx, const Proceed& proceed) {
  return core_->IfIdleForUpdate(ctx, proceed);
}
const std::string& Engine::dir() const { return core_->dir(); }
const std::string& Engine::instanceId() const { return core_->instanceId(); }

EngineCore::EngineCore(std::string dir, CodexExecutable exe, const base::Clock& clock)
    : dir_(std::move(dir)), clock_(clock), executable_(std::move(exe)) {}

EngineCore::~EngineCore() { Close(); }

void EngineCore::Close() {
  // Waits for a launch in progress in sessionClient; once closed_ is set, that method starts no
  // further client. A second Close, such as the destructor's, returns at once.
  base::MutexLock start(start_);
  if (closed_) return;
  closed_ = true;
  std::shared_ptr<Client> c;
  {
    base::MutexLock lock(mu_);
    c = current_;
  }
  if (c) {
    c->stop();
    c->stopped().Wait();
  }
  refuser_.close();
  // The pointer is null when opening the ledger failed in NewWithCodex and the half-built core is
  // being destroyed.
  if (ledger_) ledger_->close();
}

boost::json::array EngineCore::Active() {
  base::MutexLock lock(mu_);
  boost::json::array out;
  for (const auto& [id, t] : sessions_) {
    if (t->owner) out.push_back(t->snapshot());
  }
  return out;
}

void EngineCore::invalidate() {
  cache_.clear();
  ++epoch_;
}

// Makes room only for an id not yet present. At 24 entries the one with the smallest fetched time
// goes, but owned threads are passed over; if all 24 are owned, nothing is dropped and the map
// grows to 25.
void EngineCore::cacheThread(std::shared_ptr<ThreadState> t) {
  if (sessions_.size() >= kCacheLimit && sessions_.find(t->id) == sessions_.end()) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second->owner) continue;
      if (oldest == sessions_.end() || it->second->fetched < oldest->second->fetched) oldest = it;
    }
    if (oldest != sessions_.end()) sessions_.erase(oldest);
  }
  sessions_[t->id] = std::move(t);
}

void EngineCore::discard(Client& c) {
  std::shared_ptr<DesktopConnection> desktop = c.takeDesktop();
  {
    base::MutexLock lock(mu_);
    // A client that has already been replaced must not wipe the state belonging to its successor.
    if (current_.get() == &c) {
      current_.reset();
      invalidate();
      for (auto& [id, t] : sessions_) t->detach(kDetachedReason);
    }
  }
  // Closing the desktop link comes with desktop sharing; nothing holds one yet.
  (void)desktop;
}

// start_ is held from the check through the launch, so two callers finding no client cannot both
// start one. With preview set, only a live current client is returned; nothing is launched or
// discarded.
base::Result<std::shared_ptr<Client>> EngineCore::sessionClient(const base::Context& ctx, bool preview) {
  base::MutexLock start(start_);
  if (closed_) return errDisconnected;
  std::shared_ptr<Client> c;
  {
    base::MutexLock lock(mu_);
    c = current_;
  }
  if (c && !c->ended()) return c;
  if (c) {
    if (preview) return errDisconnected;
    discard(*c);
  }
  if (preview) return errDisconnected;
  if (auto e = ctx.Err()) return *e;
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<Client> fresh, launchOwn(ctx, executable_));
  {
    base::MutexLock lock(mu_);
    current_ = fresh;
  }
  // The client may have ended before it was published as current_, so it is tested once more and
  // withdrawn instead of being handed out.
  if (fresh->ended()) {
    discard(*fresh);
    return errDisconnected;
  }
  return fresh;
}

base::Result<EngineCore::Release> EngineCore::acquire(const base::Context& ctx, const std::string& key) {
  std::shared_ptr<MutationLane> lane;
  {
    base::MutexLock lock(mu_);
    auto& slot = lanes_[key];
    if (!slot) slot = std::make_shared<MutationLane>();
    lane = slot;
    // Counted before waiting, so the map entry outlives the present holder. With A holding and B
    // waiting, refs is 2; A's release leaves 1, and B's removes the entry.
    ++lane->refs;
  }
  auto drop = [this, key, lane] {
    base::MutexLock lock(mu_);
    if (--lane->refs == 0) lanes_.erase(key);
  };
  if (auto st = lane->take(ctx); !st.ok()) {
    drop();
    return st.error();
  }
  // The lane can be granted just as the context ends; it must then be passed on, or those queued
  // behind would wait for a holder that has left.
  if (auto e = ctx.Err()) {
    lane->give();
    drop();
    return *e;
  }
  return Release([lane, drop] {
    // Give comes before drop: erasing the entry while the lane was still held would let a new
    // caller make a second lane for the same key.
    lane->give();
    drop();
  });
}

base::Result<boost::json::value> EngineCore::Call(const base::Context& parent, std::string_view op,
                                              const boost::json::object& params) {
  // Calls share this lock and run side by side, while executable_, which a launch reads, is
  // written only under the exclusive side.
  base::ReaderLock calls(calls_);
  base::ScopedContext ctx(base::WithTimeout(parent, kCallTimeout));

  if (op == "status") return boost::json::value(status(ctx));
  if (op == "models") {
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, ensure(ctx));
    ZARN_ASSIGN_OR_RETURN(boost::json::array list, models(ctx, *c));
    return boost::json::value(std::move(list));
  }
  const boost::json::value* provider = json::Find(&params, "providerId");
  if (provider == nullptr || !provider->is_string() || provider->get_string() != "codex") {
    return errBadProvider;
  }
  std::string cwd = json::str(json::Find(&params, "cwd"));
  std::string threadId = json::str(json::Find(&params, "threadId"));
  // Only "threads" may leave the folder empty; a relative path is refused there too.
  if (!(op == "threads" && cwd.empty()) && !sys::path::IsAbs(cwd)) return errNotInProject;
  if (op == "receipt") {
    ZARN_ASSIGN_OR_RETURN(boost::json::object receipt, ledger_->query(ctx, params));
    return boost::json::value(std::move(receipt));
  }
  if (op != "create" && op != "threads") {
    if (blank(threadId) || threadId.size() > kMaxThreadIdBytes) return errNotInProject;
  }
  if (op == "thread") return readCall(ctx, params);
  if (op == "threads") {
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, sessionClient(ctx, false));
    ZARN_ASSIGN_OR_RETURN(boost::json::array rows, threads(ctx, c, params));
    return boost::json::value(std::move(rows));
  }
  if (!isMutation(op)) return errUnsupported;

  // Claimed before queueing, so a repeated request gets its stored reply without waiting for the
  // lane or starting Codex. From here on, each failure also goes through finish, which closes the
  // claim.
  ZARN_ASSIGN_OR_RETURN(std::optional<boost::json::value> replay, ledger_->claim(ctx, op, params));
  if (replay) return std::move(*replay);

  // Creations have no thread id yet, so they queue per folder: two in one folder run in turn, two
  // in different folders do not wait for each other. The zero byte keeps the key apart from a
  // thread id that is plainly "create".
  std::string lane = op == "create" ? std::string("create") + '\0' + sys::path::PathKey(cwd) : threadId;
  auto held = acquire(ctx, lane);
  if (!held.ok()) return ledger_->finish(params, std::nullopt, held.error());
  // Frees the lane on every way out, after the return value is built, so the outcome is in the
  // ledger before the next mutation of this key begins.
  struct releaser {
    Release r;
    ~releaser() { r(); }
  } unlock{std::move(*held)};

  auto c = ensure(ctx);
  if (!c.ok()) return ledger_->finish(params, std::nullopt, c.error());
  auto result = mutate(ctx, *c, op, params);
  if (!result.ok()) return ledger_->finish(params, std::nullopt, result.error());
  return ledger_->finish(params, std::move(*result), std::nullopt);
}

}  // namespace zarn::session
