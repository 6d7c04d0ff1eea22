// Reading receipts (lookup) and the "receipt" op (query), which seals a
// request of this run that never arrived so that it can never run later.
#include <array>
#include <string>

#include "core/base/json.h"
#include "core/base/sqlite.h"
#include "core/session/ledger.h"
#include "core/session/internal/ledger_rows.h"

namespace zarn::session {

namespace json = base::json;
using namespace ledger_internal;

namespace {

// Works out what became of a request from its receipt row, its claim row and live_. lookup reads
// both rows and answers unknown whenever they are missing or disagree; claim uses it too, without
// params. query adds the seal: if the answer is unknown, the request is stamped for this run and
// known finds no trace of the id, reserve writes a final not-executed pair. query takes mu_, and
// known and lookup expect it to be held.
constexpr std::array<std::string_view, 7> kThreadOps = {"send",   "stop",    "steer",    "decide",
                                                        "rename", "archive", "unarchive"};
constexpr std::string_view kCreateOp = "create";
constexpr std::string_view kSealedPrefix = "sealed:";

// A create must name no thread and the listed ops must name one; any other op is never sealed.
bool Sealable(std::string_view op, std::string_view thread) {
  if (op == kCreateOp) return thread.empty();
  for (std::string_view o : kThreadOps) {
    if (op == o) return !thread.empty();
  }
  return false;
}

}  // namespace

base::Result<boost::json::object> Ledger::query(const base::Context& ctx,
                                                const boost::json::object& params) {
  ZARN_ASSIGN_OR_RETURN(RequestScope rs, requestScope(params));
  base::MutexLock lock(mu_);
  if (!openLocked()) return errStore;

  // With params given, lookup also holds op, thread, instance and stamp against the claim.
  ZARN_ASSIGN_OR_RETURN(boost::json::object rec, lookup(ctx, rs.id, rs.scope, &params));
  if (json::str(json::Find(&rec, "state")) != kUnknown) return rec;

  const std::string op = text(params, "op");
  const boost::json::value* issued = json::Find(&params, "issuedAt");
  // fresh lets a missing instanceId or issuedAt pass, so both are demanded here; without them
  // nothing ties the request to this run.
  bool sealable = text(params, "instanceId") == instance_ && issued != nullptr &&
                  !issued->is_null() && fresh(params) && Sealable(op, text(params, "threadId"));
  if (!sealable) return rec;
  // Unknown also covers rows that are half written, mismatched or under another scope. Such an id
  // may have run, so it must not be sealed.
  ZARN_ASSIGN_OR_RETURN(bool seen, known(ctx, rs.id));
  if (seen) return rec;

  // reserve ignores ctx, so an ended call has to stop before it.
  if (std::optional<base::Error> err = ctx.Err()) return *err;
  // A send is hashed here as "sealed:send". A late claim of that id computes its digest with plain
  // "send", finds another binding and gets errInconsistent.
  ZARN_ASSIGN_OR_RETURN(base::Sha256Digest fp,
                        fingerprint(std::string(kSealedPrefix) + op, params));
  // No live_ entry is made: the row is final from the start and there is nothing to finish.
  ZARN_RETURN_IF_ERROR(reserve(rs.id, rs.scope, op, params, fp, kNotExecuted));
  return record(kNotExecuted);
}

// Looks for the id under any scope, and a row in either table is enough. Claims are keyed by the
// hashed id, receipts by the plain one.
base::Result<bool> Ledger::known(const base::Context& ctx, const std::string& id) {
  {
    auto stmt = guard_->Prepare(ctx, "SELECT 1 FROM claims WHERE id = ?1");
    if (!stmt.ok()) return storeError(stmt.error());
    stmt->BindBlob(1, Bytes(hashID(id)));
    base::Result<bool> row = stmt->Step(ctx);
    if (!row.ok()) return storeError(row.error());
    if (*row) return true;
  }
  auto stmt = db_->Prepare(ctx, "SELECT 1 FROM receipts WHERE id = ?1");
  if (!stmt.ok()) return storeError(stmt.error());
  stmt->BindText(1, id);
  base::Result<bool> row = stmt->Step(ctx);
  if (!row.ok()) return storeError(row.error());
  return *row;
}

// Requires mu_ held and both handles open. A null params skips the checks on named fields.
base::Result<boost::json::object> Ledger::lookup(const base::Context& ctx, const std::string& id,
                                                 const base::Sha256Digest& scope,
                                                 const boost::json::object* params) {
  std::string state, result, receipt_fp;
  bool has_result = false;
  {
    // The scope is part of the key, so an id asked about under another subject or cwd reads as
    // unknown.
    auto stmt = db_->Prepare(
        ctx, "SELECT state, result, fingerprint FROM receipts WHERE id = ?1 AND scope = ?2");
    if (!stmt.ok()) return storeError(stmt.error());
    stmt->BindText(1, id).BindBlob(2, Bytes(scope));
    base::Result<bool> row = stmt->Step(ctx);
    if (!row.ok()) return storeError(row.error());
    if (!*row) return record(kUnknown);
    state = stmt->Text(0);
    has_result = !stmt->IsNull(1);
    result = stmt->Bytes(1);
    receipt_fp = stmt->Bytes(2);
  }

  std::string claim_binding, method, target, instance;
  int64_t issued_ms = 0;
  {
    auto stmt = guard_->Prepare(
        ctx, "SELECT binding, method, target, instance, issued_ms FROM claims WHERE id = ?1");
    if (!stmt.ok()) return storeError(stmt.error());
    stmt->BindBlob(1, Bytes(hashID(id)));
    base::Result<bool> row = stmt->Step(ctx);
    if (!row.ok()) return storeError(row.error());
    if (!*row) return record(kUnknown);
    claim_binding = stmt->Bytes(0);
    method = stmt->Text(1);
    target = stmt->Bytes(2);
    instance = stmt->Text(3);
    issued_ms = stmt->Int(4);
  }

  // The claim's binding is rebuilt from the receipt's own fingerprint, so two rows that do not
  // belong together prove nothing.
  if (claim_binding != Bytes(bindingOf(Bytes(scope), receipt_fp))) return record(kUnknown);
  if (params != nullptr) {
    const std::string op = text(*params, "op");
    const std::string thread = text(*params, "threadId");
    const std::string inst = text(*params, "instanceId");
    const boost::json::value* issued = json::Find(params, "issuedAt");
    // An empty or absent field is not checked; one that is named must match exactly.
    if (!op.empty() && op != method) return record(kUnknown);
    // The claim holds only the thread's SHA-256, 32 bytes long, so the asked thread is hashed
    // before comparing.
    if (!thread.empty() && (target.size() != 32 || target != Bytes(hashID(thread))))
      return record(kUnknown);
    if (!inst.empty() && inst != instance) return record(kUnknown);
    if (issued != nullptr && !issued->is_null() && issuedMs(*params) != issued_ms)
      return record(kUnknown);
  }

  if (state == kExecuted) {
    if (!has_result) return record(kUnknown);
    base::Result<boost::json::object> reply = json::ParseObject(result);
    // finish stores only non-empty objects as executed, so anything else in the row is no reply.
    if (!reply.ok() || reply->empty()) return record(kUnknown);
    boost::json::object rec = record(kExecuted);
    rec["result"] = std::move(reply).value();
    return rec;
  }
  if (state == kNotExecuted) return record(kNotExecuted);
  // Pending needs an admission of this run with the same fingerprint. After a restart, or a finish
  // that wrote nothing, there is no entry and the row reads as unknown.
  if (state == kPending) {
    auto it = live_.find(id);
    if (it != live_.end() && Bytes(it->second.fingerprint) == receipt_fp) return record(kPending);
  }
  return record(kUnknown);
}

}  // namespace zarn::session
