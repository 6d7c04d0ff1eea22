// Admission (claim, reserve) and settling (finish) of one request.
#include <utility>

#include "core/base/json.h"
#include "core/base/sqlite.h"
#include "core/session/ledger.h"
#include "core/session/internal/ledger_rows.h"

namespace zarn::session {

namespace json = base::json;
using namespace ledger_internal;

// Admits each request id once and later settles its outcome, with claims written through guard_
// and receipts through db_. claim looks up the binding stored for the id: if there is none,
// reserve writes a claim and then a pending receipt, and live_ remembers the admission; if there
// is one, lookup decides what a repeat is told. finish needs the live_ entry left by claim in the
// same run, removes it and moves the pending receipt to its final state. claim and finish hold mu_
// while they touch live_ and the handles, and reserve relies on its caller for that.
base::Result<std::optional<boost::json::value>> Ledger::claim(const base::Context& ctx,
                                                              std::string_view op,
                                                              const boost::json::object& params) {
  ZARN_ASSIGN_OR_RETURN(RequestScope rs, requestScope(params));
  ZARN_ASSIGN_OR_RETURN(base::Sha256Digest fp, fingerprint(op, params));
  if (std::optional<base::Error> err = ctx.Err()) return *err;

  base::MutexLock lock(mu_);
  if (!openLocked()) return errStore;
  // The binding covers scope, op and the whole of params, so an id reused with "steer" instead of
  // "send", or with another text, gives another digest.
  const base::Sha256Digest want = binding(rs.scope, fp);

  // The value is copied out and the statement ends with the block, before reserve prepares its
  // insert on the same handle.
  std::optional<std::string> stored;
  {
    auto stmt = guard_->Prepare(ctx, "SELECT binding FROM claims WHERE id = ?1");
    if (!stmt.ok()) return storeError(stmt.error());
    stmt->BindBlob(1, Bytes(hashID(rs.id)));
    base::Result<bool> row = stmt->Step(ctx);
    if (!row.ok()) return storeError(row.error());
    if (*row) stored = stmt->Bytes(0);
  }

  if (!stored) {
    // Freshness is asked of new ids only; a stored request can be replayed however old its stamp
    // is. Nothing has been written at this point, so the refused id stays unused.
    if (!fresh(params)) return errExpired;
    // Last chance for an ended call to leave no trace, because reserve runs without ctx.
    if (std::optional<base::Error> err = ctx.Err()) return *err;
    ZARN_RETURN_IF_ERROR(reserve(rs.id, rs.scope, op, params, fp, kPending));
    // finish receives params but no op, so the op is kept here to recompute the fingerprint. If
    // reserve fails there is no entry, and finish would answer errUncertain.
    live_[rs.id] = Admission{std::string(op), fp};
    // An empty optional means admitted, while a repeat of an executed request returns its stored
    // reply instead.
    return std::optional<boost::json::value>();
  }
  if (*stored != Bytes(want)) return errInconsistent;

  // No params are passed: the binding just matched, so op and params are already known to be the
  // same.
  ZARN_ASSIGN_OR_RETURN(boost::json::object rec, lookup(ctx, rs.id, rs.scope, nullptr));
  const std::string state = json::str(json::Find(&rec, "state"));
  if (state == kExecuted) return std::optional<boost::json::value>(rec["result"]);
  if (state == kNotExecuted) return errNotExecuted;
  if (state == kPending) return errInProgress;
  // Reached for kUnknown, which lookup also gives for a missing receipt or one that does not fit
  // its claim.
  return errUncertain;
}

// Writes run without the caller's deadline: a call that timed out must still
// leave whole rows behind.
base::Status Ledger::reserve(const std::string& id, const base::Sha256Digest& scope,
                             std::string_view op, const boost::json::object& params,
                             const base::Sha256Digest& fp, std::string_view state) {
  {
    // The claim goes first. No transaction spans the two handles, so a failure here leaves neither
    // row, while a failure of the second insert leaves the claim alone to block the id.
    auto stmt = guard_->Prepare(
        "INSERT INTO claims (id, binding, method, target, instance, issued_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt.ok()) return storeError(stmt.error());
    stmt->BindBlob(1, Bytes(hashID(id)))
        .BindBlob(2, Bytes(binding(scope, fp)))
        .BindText(3, op)
        .BindBlob(4, Bytes(hashID(text(params, "threadId"))))
        .BindText(5, text(params, "instanceId"))
        .BindInt(6, issuedMs(params));
    base::Result<bool> done = stmt->Step();
    if (!done.ok()) return storeError(done.error());
  }
  // A claim written without its receipt stays: a repeat then finds the
  // claim but no receipt and is told the outcome is uncertain.
  auto stmt = db_->Prepare(
      "INSERT INTO receipts (id, scope, fingerprint, state, changed_ms) VALUES (?1, ?2, ?3, ?4, "
      "?5)");
  if (!stmt.ok()) return storeError(stmt.error());
  stmt->BindText(1, id)
      .BindBlob(2, Bytes(scope))
      .BindBlob(3, Bytes(fp))
      .BindText(4, state)
      .BindInt(5, clock_.NowMillis());
  base::Result<bool> done = stmt->Step();
  if (!done.ok()) return storeError(done.error());
  return base::Ok();
}

// Every doubt about which request is being settled ends in errUncertain, since the request may
// already have run.
base::Result<boost::json::value> Ledger::finish(const boost::json::object& params,
                                                std::optional<boost::json::value> reply,
                                                std::optional<base::Error> err) {
  base::Result<RequestScope> rs = requestScope(params);
  if (!rs.ok()) return errUncertain;

  base::MutexLock lock(mu_);
  // After close the admission is gone and the handles must not be touched.
  if (!openLocked()) return errUncertain;
  auto it = live_.find(rs->id);
  if (it == live_.end()) return errUncertain;
  // The remembered op is hashed with the caller's params; any changed field gives another digest,
  // and the live_ entry then stays for the rightful call.
  base::Result<base::Sha256Digest> fp = fingerprint(it->second.method, params);
  if (!fp.ok() || *fp != it->second.fingerprint) return errUncertain;
  // Erased before the write, so a second finish is refused, and if the update fails the row no
  // longer reads as pending.
  live_.erase(it);

  std::string_view state;
  std::string result = "null";
  if (err) {
    // An error wins over a reply. errUncertain is stored as unknown; any other error counts as
    // proof that the request did not run.
    state = base::Is(*err, errUncertain) ? kUnknown : kNotExecuted;
  } else if (reply && reply->is_object() && !reply->get_object().empty()) {
    state = kExecuted;
    base::Result<std::string> encoded = encode(*reply);
    if (!encoded.ok()) {
      unconfirmed_ = true;
      return errUncertain;
    }
    result = std::move(encoded).value();
  } else {
    // An executed receipt must carry a reply to replay; this one stays
    // pending in the file and reads as unknown from now on.
    unconfirmed_ = true;
    return errUncertain;
  }

  auto stmt = db_->Prepare(
      "UPDATE receipts SET state = ?1, result = ?2, changed_ms = ?3"
      " WHERE id = ?4 AND scope = ?5 AND fingerprint = ?6 AND state = 'pending'");
  bool written = false;
  if (stmt.ok()) {
    stmt->BindText(1, state)
        .BindBlob(2, result)
        .BindInt(3, clock_.NowMillis())
        .BindText(4, rs->id)
        .BindBlob(5, Bytes(rs->scope))
        .BindBlob(6, Bytes(*fp));
    base::Result<bool> done = stmt->Step();
    // An update that matches no row still succeeds in SQLite, so the change count must show that
    // the one pending row was hit.
    written = done.ok() && db_->Changes() == 1;
  }
  if (!written || state == kUnknown) unconfirmed_ = true;
  if (!written) return errUncertain;
  // kExecuted is set only in the branch that found a reply, and the other two states only where
  // err is set, so both dereferences hold.
  if (state == kExecuted) return std::move(*reply);
  return *err;
}

}  // namespace zarn::session
