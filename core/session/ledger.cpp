// Opening, set-up, migration and closing of the ledger's two files.
#include "core/session/ledger.h"

#include <utility>
#include <vector>

#include "core/base/random.h"
#include "core/base/sqlite.h"
#include "core/session/internal/ledger_rows.h"

namespace zarn::session {

using base::sqlite::Db;
using namespace ledger_internal;

namespace {

// The claims file stays locked by this connection for its whole life, so a
// second process on the same folder cannot open the ledger. No busy timeout:
// such a process must fail at once, not wait.
constexpr char kClaimsPragmas[] =
    "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";
constexpr char kClaimsSchema[] =
    "CREATE TABLE IF NOT EXISTS claims ("
    " id BLOB PRIMARY KEY NOT NULL,"
    " binding BLOB NOT NULL,"
    " method TEXT NOT NULL,"
    " target BLOB NOT NULL,"
    " instance TEXT NOT NULL,"
    " issued_ms INTEGER NOT NULL"
    ") WITHOUT ROWID;";

// Unlike the claims file, this one is not locked for good, so a statement that finds it busy
// retries for up to 5000 ms before it fails.
constexpr char kReceiptsPragmas[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000;";
// A receipt still pending at open belongs to a run that ended before its
// outcome was known.
constexpr char kReceiptsSchema[] =
    "CREATE TABLE IF NOT EXISTS receipts ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " scope BLOB NOT NULL,"
    " fingerprint BLOB NOT NULL,"
    " state TEXT NOT NULL,"
    " result BLOB,"
    " changed_ms INTEGER NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS native_queue ("
    " target BLOB NOT NULL,"
    " submission BLOB NOT NULL,"
    " request TEXT NOT NULL,"
    " content BLOB NOT NULL,"
    " PRIMARY KEY (target, submission)"
    ") WITHOUT ROWID;"
    "UPDATE receipts SET state = 'unknown', result = NULL WHERE state = 'pending';";

// Runs body, which may hold several statements, as one unit. A failed COMMIT is rolled back too,
// and the result of ROLLBACK is dropped so that the caller sees the first error. When begin itself
// fails there is nothing to roll back.
base::Status Transaction(Db& db, std::string_view begin, std::string_view body) {
  ZARN_RETURN_IF_ERROR(db.Exec(begin));
  base::Status st = db.Exec(body);
  if (st.ok()) st = db.Exec("COMMIT");
  if (!st.ok()) (void)db.Exec("ROLLBACK");
  return st;
}

struct StoredReceipt {
  std::string id;
  std::string scope;
  std::string fingerprint;
};

}  // namespace

Ledger::Ledger(const base::Clock& clock, std::string instance)
    : clock_(clock), instance_(std::move(instance)) {}

Ledger::~Ledger() { close(); }

base::Result<std::unique_ptr<Ledger>> Ledger::Open(const std::string& dir,
                                                   const base::Clock& clock) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Ledger> ledger(new Ledger(clock, base::NewUUID()));
  base::Status st;
  {
    // The lock must be released before the failure path below, because close() takes mu_ itself.
    base::MutexLock lock(ledger->mu_);
    st = ledger->setUp(dir);
  }
  if (!st.ok()) {
    ledger->close();
    return storeError(st.error());
  }
  return ledger;
}

// The claims file comes first: its exclusive lock keeps a second process out before the receipts
// schema runs. In the other order, that process would turn the running one's pending receipts to
// 'unknown'.
base::Status Ledger::setUp(const std::string& dir) {
  ZARN_ASSIGN_OR_RETURN(guard_, Db::Open(dir + "/" + kClaimsFile));
  ZARN_RETURN_IF_ERROR(guard_->Exec(kClaimsPragmas));
  ZARN_RETURN_IF_ERROR(Transaction(*guard_, "BEGIN EXCLUSIVE", kClaimsSchema));
  ZARN_ASSIGN_OR_RETURN(db_, Db::Open(dir + "/" + kReceiptsFile));
  ZARN_RETURN_IF_ERROR(db_->Exec(kReceiptsPragmas));
  ZARN_RETURN_IF_ERROR(Transaction(*db_, "BEGIN IMMEDIATE", kReceiptsSchema));
  return migrate();
}

// Gives each stored receipt a claim when the claims table is still empty. The inserts commit
// together, so a single claim proves that there is nothing left to copy: if the third of three
// inserts fails, none stays and the next open copies all three again.
base::Status Ledger::migrate() {
  {
    ZARN_ASSIGN_OR_RETURN(auto any, guard_->Prepare("SELECT 1 FROM claims LIMIT 1"));
    ZARN_ASSIGN_OR_RETURN(bool row, any.Step());
    if (row) return base::Ok();
  }
  std::vector<StoredReceipt> receipts;
  {
    ZARN_ASSIGN_OR_RETURN(auto all, db_->Prepare("SELECT id, scope, fingerprint FROM receipts"));
    for (;;) {
      ZARN_ASSIGN_OR_RETURN(bool row, all.Step());
      if (!row) break;
      receipts.push_back(StoredReceipt{all.Text(0), all.Bytes(1), all.Bytes(2)});
    }
  }
  if (receipts.empty()) return base::Ok();

  Db& claims = *guard_;
  ZARN_RETURN_IF_ERROR(claims.Exec("BEGIN"));
  // The lambda confines the early returns of the macros, so a failed insert still reaches the
  // ROLLBACK below.
  base::Status st = [&]() -> base::Status {
    ZARN_ASSIGN_OR_RETURN(
        auto ins,
        claims.Prepare("INSERT INTO claims (id, binding, method, target, instance, issued_ms)"
                       " VALUES (?1, ?2, '', ?3, '', 0)"));
    const base::Sha256Digest empty_target = hashID("");
    for (const StoredReceipt& r : receipts) {
      ins.BindBlob(1, Bytes(hashID(r.id)))
          .BindBlob(2, Bytes(bindingOf(r.scope, r.fingerprint)))
          .BindBlob(3, Bytes(empty_target));
      ZARN_RETURN_IF_ERROR(ins.Step());
      // A stepped statement must be reset before it can take the next receipt's values.
      ins.Reset();
    }
    return base::Ok();
  }();
  if (st.ok()) st = claims.Exec("COMMIT");
  if (!st.ok()) (void)claims.Exec("ROLLBACK");
  return st;
}

// A second call finds null pointers and does nothing more; later users are turned away by
// openLocked().
void Ledger::close() {
  base::MutexLock lock(mu_);
  // Receipts close first, so the claims lock outlasts the last use of that file.
  if (db_) db_->Close();
  if (guard_) guard_->Close();
  db_.reset();
  guard_.reset();
  live_.clear();
}

// A lock held elsewhere counts as not at rest, so this never waits for a running call.
// openLocked() must stay ahead of the pings, which dereference both pointers.
bool Ledger::settled(const base::Context& ctx) {
  if (!mu_.TryLock()) return false;
  bool at_rest =
      !unconfirmed_ && live_.empty() && openLocked() && db_->Ping(ctx) && guard_->Ping(ctx);
  mu_.Unlock();
  return at_rest;
}

base::Status Ledger::ExecForTesting(File file, std::string_view sql) {
  base::MutexLock lock(mu_);
  if (!openLocked()) return errStore;
  return (file == File::kClaims ? guard_ : db_)->Exec(sql);
}

}  // namespace zarn::session
