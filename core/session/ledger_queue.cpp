// The ledger's native_queue rows and the digests that name them.
#include "core/base/json.h"
#include "core/base/sqlite.h"
#include "core/session/internal/ledger_rows.h"
#include "core/session/internal/queue_bridge.h"
#include "core/session/ledger.h"
#include "core/sys/path.h"

namespace zarn::session {
namespace json = base::json;
using namespace ledger_internal;

// Records which request queued a submission and decides whether a submission is backed by an
// executed request. recordQueued and queued write and read the row under mu_, keyed by target and
// submission digest. registered recomputes those digests with queueTarget, hashID and queueDigest,
// then checks the receipt of the request named in the row. It holds no lock itself, since queued
// and query each take mu_.
base::Status Ledger::recordQueued(const base::Context& ctx, const base::Sha256Digest& target,
                                  const base::Sha256Digest& submission, const std::string& request,
                                  const base::Sha256Digest& content) {
  base::MutexLock lock(mu_);
  if (!openLocked()) return errStore;
  // A row that conflicts on a unique key of the table is replaced, not refused. Unlike reserve,
  // this write runs under the caller's ctx and can be ended by it.
  auto stmt = db_->Prepare(ctx,
                           "INSERT OR REPLACE INTO native_queue (target, submission, request, content) "
                           "VALUES (?1, ?2, ?3, ?4)");
  if (!stmt.ok()) return storeError(stmt.error());
  stmt->BindBlob(1, Bytes(target)).BindBlob(2, Bytes(submission)).BindText(3, request).BindBlob(4, Bytes(content));
  base::Result<bool> row = stmt->Step(ctx);
  if (!row.ok()) return storeError(row.error());
  return base::Ok();
}

// The outer result carries store failures; an empty optional inside it means that the read worked
// and found no row.
base::Result<std::optional<Ledger::QueuedRow>> Ledger::queued(const base::Context& ctx,
                                                              const base::Sha256Digest& target,
                                                              const base::Sha256Digest& submission) {
  base::MutexLock lock(mu_);
  if (!openLocked()) return errStore;
  auto stmt = db_->Prepare(ctx, "SELECT request, content FROM native_queue WHERE target = ?1 AND submission = ?2");
  if (!stmt.ok()) return storeError(stmt.error());
  stmt->BindBlob(1, Bytes(target)).BindBlob(2, Bytes(submission));
  base::Result<bool> row = stmt->Step(ctx);
  if (!row.ok()) return storeError(row.error());
  if (!*row) return std::optional<QueuedRow>();
  return std::optional<QueuedRow>(QueuedRow{stmt->Text(0), stmt->Bytes(1)});
}

// Only an input of exactly one text item gives its text. Two items, another type or a missing text
// all give "", which callers cannot tell from an empty text.
std::string queueText(const boost::json::object& submission) {
  const boost::json::array& input = json::list(&submission, "input");
  if (input.size() != 1) return "";
  const boost::json::object* item = json::object(&input[0]);
  if (item == nullptr || json::str(item, "type") != "text") return "";
  const boost::json::value* text = json::Find(item, "text");
  return text != nullptr && text->is_string() ? std::string(text->get_string()) : "";
}

base::Sha256Digest queueTarget(const boost::json::object& params) {
  // An empty cwd stays empty and does not go through PathKey. The order of the parts, subject
  // before providerId, is not that of requestScope, and changing it would cut off the stored rows.
  const std::string cwd = text(params, "cwd");
  boost::json::array parts{text(params, "subject"), text(params, "providerId"),
                           cwd.empty() ? std::string() : sys::path::PathKey(cwd), text(params, "threadId")};
  // Four texts always encode.
  return hashID(encode(parts).value());
}

// The whole submission is covered in canonical form, so the order of its keys does not matter but
// a change to any value does.
base::Sha256Digest queueDigest(const boost::json::object& submission) {
  base::Result<std::string> encoded = encode(submission);
  // A submission with a number JSON cannot carry matches no stored row.
  return hashID(encoded.ok() ? *encoded : std::string());
}

// Answers true only if every step agrees; a missing ledger, a failed read and a missing row all
// give false.
bool registered(Ledger* ledger, const base::Context& ctx, const boost::json::object& params,
                const boost::json::object& submission) {
  if (ledger == nullptr || queueText(submission).empty()) return false;
  const std::string id = json::str(&submission, "id");
  // The row is found only if recordQueued was given the same target digest and the hash of the
  // same id.
  auto row = ledger->queued(ctx, queueTarget(params), hashID(id));
  if (!row.ok() || !row->has_value()) return false;
  // A submission edited after it was recorded keeps its id but has another digest, and stops here.
  if ((*row)->content != Bytes(queueDigest(submission))) return false;
  // The op is named so that lookup holds it against the claim's method. instanceId and issuedAt
  // are left out, so query can only read here: its seal needs both.
  boost::json::object ask{{"requestId", (*row)->request}, {"op", "send"}};
  for (const char* key : {"providerId", "subject", "cwd", "threadId"}) {
    if (const boost::json::value* v = params.if_contains(key)) ask[key] = *v;
  }
  auto receipt = ledger->query(ctx, ask);
  if (!receipt.ok() || json::str(&*receipt, "state") != kExecuted) return false;
  const boost::json::object* result = json::object(&*receipt, "result");
  // The stored reply must name this very submission and thread, not merely show that some send was
  // executed.
  return json::flag(result, "queued") && json::str(result, "queuedSubmissionId") == id &&
         json::str(result, "threadId") == text(params, "threadId");
}

}  // namespace zarn::session
