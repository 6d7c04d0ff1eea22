/*
 * Builds the agent, loads and saves its encrypted profile, and takes everything down again. New
 * opens the database, reads the profile over the defaults and only then creates the engine, which
 * needs values from that profile. Later changes are made to st_ under mu_ and written by
 * persistLocked, which chains saves through saveTail_ so that they land in order. Close runs once
 * and ends users before what they use: link, operations, workers, previews, engine, last save,
 * database.
 */
#include "core/agent/agent.h"

#include "core/agent/errors.h"
#include "core/agent/helpers.h"
#include "core/base/sqlite.h"
#include "core/sys/files.h"
#include "core/sys/path.h"
#include "core/sys/power.h"
#include "core/sys/protect.h"
#include "core/sys/user.h"

namespace zarn::agent {
namespace {

std::string hostName() { return sys::HostName(); }

}  // namespace

Agent::Agent(std::string dir, Options opts)
    : dir_(std::move(dir)), opts_(std::move(opts)), ctx_(base::WithCancel(base::Context::Background())) {
  if (!opts_.engine) opts_.engine = NewSessionEngine;
  if (!opts_.runLink) opts_.runLink = [](const base::Context& ctx, transport::Host& h) { return h.Run(ctx); };
  if (!opts_.protect) opts_.protect = sys::Protect;
  if (!opts_.unprotect) opts_.unprotect = sys::Unprotect;
  if (!opts_.onMains) opts_.onMains = sys::OnMainsPower;
  if (opts_.clock == nullptr) opts_.clock = &base::SystemClock();
  previews_ = opts_.previews;
  // Started in the body, not the initializer list, because the thread uses members declared after
  // stopper_.
  if (previews_) stopper_ = std::jthread([this] { runStops(); });
}

base::Result<std::unique_ptr<Agent>> Agent::New(const std::string& dir, Options opts) {
  ZARN_RETURN_IF_ERROR(sys::MakeDirs(dir, 0700));
  // An existing folder is made owner-only as well: it holds the ledger and
  // the profile.
  ZARN_RETURN_IF_ERROR(sys::RestrictToOwner(dir));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Agent> a(new Agent(dir, std::move(opts)));
  {
    ZARN_ASSIGN_OR_RETURN(auto db, base::sqlite::Db::Open(sys::path::Join(dir, kDatabaseFile)));
    base::MutexLock lock(a->dbMu_);
    a->db_ = std::move(db);
    // A commit is synced to disk before it counts as done, and a locked database is waited for up
    // to 5000 ms.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA busy_timeout=5000"}) {
      ZARN_RETURN_IF_ERROR(a->db_->Exec(pragma));
    }
  }
  {
    base::MutexLock lock(a->mu_);
    // initProfile starts from these values, and a new database without a row keeps them.
    a->st_ = DefaultState(hostName());
  }
  if (auto st = a->initProfile(); !st.ok()) {
    base::MutexLock lock(a->dbMu_);
    a->db_->Close();
    return st.error();
  }
  std::string path, sha;
  {
    base::MutexLock lock(a->mu_);
    path = a->st_.Codex.Path;
    sha = a->st_.Codex.SHA256;
  }
  // Called without mu_, on copies of the path and hash taken just above.
  auto engine = a->opts_.engine(dir, path, sha);
  if (!engine.ok()) {
    base::MutexLock lock(a->dbMu_);
    a->db_->Close();
    return engine.error();
  }
  a->engine_ = std::move(*engine);
  return a;
}

Agent::~Agent() { Close(); }

base::Status Agent::initProfile() {
  State loaded;
  {
    base::MutexLock lock(mu_);
    loaded = st_;
  }
  {
    base::MutexLock db(dbMu_);
    // Takes the write lock at once, so two processes opening the same folder cannot interleave
    // between creating the table and reading it.
    ZARN_RETURN_IF_ERROR(db_->Exec("BEGIN IMMEDIATE"));
    // Rolls back on every early return below. done is set only after COMMIT has succeeded, so a
    // failed commit is rolled back too.
    struct rollback {
      base::sqlite::Db* db;
      bool done = false;
      ~rollback() {
        if (!done) (void)db->Exec("ROLLBACK");
      }
    } guard{db_.get()};
    ZARN_RETURN_IF_ERROR(
        db_->Exec("CREATE TABLE IF NOT EXISTS config (id INTEGER PRIMARY KEY,data BLOB NOT NULL)"));
    std::optional<std::string> blob;
    {
      // The inner block ends the statement before COMMIT runs.
      ZARN_ASSIGN_OR_RETURN(auto read, db_->Prepare("SELECT data FROM config WHERE id=1"));
      ZARN_ASSIGN_OR_RETURN(bool row, read.Step());
      if (row) blob = read.Bytes(0);
    }
    if (blob) {
      // Nothing is written over a profile that cannot be read.
      auto plain = opts_.unprotect(*blob);
      if (!plain.ok()) return errUndecryptable;
      if (!ReadState(*plain, loaded).ok()) return errUndecryptable;
    }
    ZARN_RETURN_IF_ERROR(db_->Exec("COMMIT"));
    guard.done = true;
  }
  // Notices of a shared folder stored before it had an id get that id.
  for (auto& v : loaded.Notices) {
    boost::json::object* n = v.if_object();
    if (n == nullptr || n->contains("projectId") || n->contains("localFolder")) continue;
    const boost::json::value* cwd = n->if_contains("cwd");
    if (cwd == nullptr || !cwd->is_string()) continue;
    int at = project(loaded, std::string_view(cwd->get_string()));
    // This changes the loaded state only; the ids reach the database with the next save.
    if (at >= 0 && loaded.Projects[at].Shared) (*n)["projectId"] = loaded.Projects[at].ProjectID;
  }
  base::MutexLock lock(mu_);
  st_ = std::move(loaded);
  return base::Ok();
}

// The lock is dropped and taken again on one branch only, which the
// analysis cannot follow.
base::Status Agent::persistLocked(bool unlock) ZARN_NO_THREAD_SAFETY_ANALYSIS {
  // The text is fixed under the lock, so changes made while it is released belong to a later save.
  std::string text = WriteState(st_);
  auto mine = std::make_shared<base::Event>();
  // Each save takes the event of the one before and leaves its own. If A, B and C begin in that
  // order, B waits for A and C for B, even when C finishes encrypting first.
  std::shared_ptr<base::Event> previous = std::move(saveTail_);
  saveTail_ = mine;
  if (unlock) mu_.Unlock();
  if (previous) previous->Wait();  // saves land in the order they began
  base::Status result = [&]() -> base::Status {
    auto blob = opts_.protect(text);
    if (!blob.ok()) return errProtectFailed;
    base::MutexLock db(dbMu_);
    if (!db_ || db_->closed()) return errSaveFailed;
    // The profile is a single row with id 1, replaced as a whole.
    auto stmt = db_->Prepare("INSERT OR REPLACE INTO config(id,data) VALUES(1,?)");
    if (!stmt.ok()) return errSaveFailed;
    stmt->BindBlob(1, *blob);
    if (!stmt->Step().ok()) return errSaveFailed;
    return base::Ok();
  }();
  // Set after a failure as well, or the next save would wait forever. It must come before mu_ is
  // taken again: a later save(false) waits for this event while holding mu_, and the two would
  // deadlock.
  mine->Set();
  if (unlock) mu_.Lock();
  return result;
}

void Agent::Close() {
  closed_.Do([&] {
    {
      base::MutexLock lock(mu_);
      ++epoch_;  // before any link context ends: a cancelled link is no access failure
      if (cancel_) {
        cancel_();
        cancel_ = nullptr;
      }
    }
    ctx_.cancel();
    // No operation may still run when the engine and the database go.
    maintenance_.closeAndDrain();
    // Workers are joined outside workersMu_, since one may still need it to add another. The loop
    // repeats until a swap brings none.
    for (;;) {
      std::vector<std::jthread> workers;
      {
        base::MutexLock lock(workersMu_);
        workers.swap(workers_);
      }
      if (workers.empty()) break;
      workers.clear();  // joins
    }
    {
      // The stopping worker has to learn of the end before it is joined, otherwise the join would
      // never return.
      base::MutexLock lock(stopsMu_);
      stopsClosed_ = true;
      stopsCv_.Signal();
    }
    if (stopper_.joinable()) stopper_.join();
    if (previews_) previews_->StopAll("");
    if (engine_) engine_->Close();
    std::shared_ptr<base::Event> tail;
    {
      base::MutexLock lock(mu_);
      tail = saveTail_;
    }
    // Waiting for the last event is enough, because each save waits for its predecessor before
    // setting its own.
    if (tail) tail->Wait();
    base::MutexLock db(dbMu_);
    if (db_) db_->Close();
  });
}

bool Agent::RemoteEnabled() {
  base::MutexLock lock(mu_);
  // All three must hold; a revoked login counts as off even while the enabled flag is set.
  return st_.Enabled && !st_.AccessRevoked && !st_.Token.empty();
}

base::Result<boost::json::value> Agent::RemoteForTesting(const base::Context& ctx, const std::string& login,
                                                         uint64_t epoch, std::string_view op,
                                                         const boost::json::object& params) {
  // Goes through the same dispatcher as a real remote call, so a stale epoch can be tried by
  // passing an old number.
  return call(ctx, caller{true, login, epoch}, op, params);
}

uint64_t Agent::EpochForTesting() {
  base::MutexLock lock(mu_);
  return epoch_;
}

void Agent::EditForTesting(const std::function<void(State&)>& edit) {
  // The edit runs under mu_, so it must not call back into a method that takes the lock. Nothing
  // is saved.
  base::MutexLock lock(mu_);
  edit(st_);
}

base::Status Agent::SaveForTesting(bool unlock) {
  base::MutexLock lock(mu_);
  return persistLocked(unlock);
}

State Agent::StateForTesting() {
  base::MutexLock lock(mu_);
  // Returns a copy, so the caller can inspect it after the lock is gone.
  return st_;
}

}  // namespace zarn::agent
