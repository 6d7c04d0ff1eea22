// Codex's queue of a thread in thread reads: counted at once, or handed to
// the agent as a check that runs beside the page and answers only while the
// thread is still as the page showed it.
#include "core/base/json.h"
#include "core/session/errors.h"
#include "core/session/internal/engine_core.h"
#include "core/session/internal/queue_bridge.h"
#include "core/session/project.h"

namespace zarn::session {
namespace json = base::json;

// A deferred check without an answer gives errChanged: the page keeps
// its pending queue until it reads again.
void EngineCore::queueDetails(const base::Context& ctx, Client& c, const boost::json::object& params,
                              boost::json::object& reply) {
  const bool external = json::flag(&reply, "externalQueue");
  const bool foreignWritable = json::flag(&reply, "canWrite") && !json::flag(&reply, "canNotify") && !c.home().empty();
  // Other threads keep their reply unchanged and cost no queue listing.
  if (!external && !foreignWritable) return;
  std::shared_ptr<QueueRead> qr = queueReadFrom(ctx);
  if (json::number(json::Find(&params, "viewVersion")) == 2 && !json::flag(&params, "enrich")) {
    if (qr != nullptr && qr->Inline && !json::flag(&params, "readOnly") && !json::flag(&params, "preview") &&
        json::str(&params, "cursor").empty() && !json::flag(&reply, "archived")) {
      // Must come before the changes below: the check copies canWrite and externalQueue from the
      // reply as the snapshot it later compares with. After them it would always see canWrite
      // false and no external queue.
      qr->Check = deferredQueue(c, params, reply);
    }
    reply.erase("externalQueue");
    reply["canWrite"] = false;
    reply["queuePending"] = true;
    return;
  }
  const int64_t began = clock_.NowMillis();
  inspectQueue(ctx, c, params, reply);
  if (qr != nullptr && qr->Observe) qr->Observe(began);
}

// Lists the queue and writes the outcome into the record in place; a failed listing also ends up
// there, not as an error to the caller.
void EngineCore::inspectQueue(const base::Context& ctx, Client& c, const boost::json::object& params,
                              boost::json::object& record) {
  const bool external = json::flag(&record, "externalQueue");
  auto listed = nativeQueue(ctx, c, json::str(&params, "threadId"));
  if (!listed.ok()) {
    record.erase("externalQueue");
    // A Codex without queue support, or a page of another view version, loses only the external
    // queue mark and keeps canWrite. A version 2 page whose queue could not be read loses canWrite
    // too, since a waiting message might be overlooked.
    if (json::number(json::Find(&params, "viewVersion")) != 2 || unsupportedQueue(listed.error())) return;
    record["canWrite"] = false;
    record["queueUnavailable"] = true;
    record["reason"] = errQueueUnread.text;
    return;
  }
  record["nativeQueuedCount"] = static_cast<int64_t>(listed->size());
  if (external) {
    record["reason"] = kExternalQueueReason;
    return;
  }
  if (listed->empty()) return;
  record["reason"] = errQueueWaiting.text;
  // Text and id are offered only for a single submission registered for this requester. Two
  // waiting entries give a count of 2 and no items.
  const boost::json::object* only = listed->size() == 1 ? json::object(&(*listed)[0]) : nullptr;
  if (only != nullptr && registered(ledger_.get(), ctx, params, *only)) {
    record["nativeQueueItems"] =
        boost::json::array{boost::json::object{{"id", json::str(only, "id")}, {"text", queueText(*only)}}};
  }
}

// Takes a snapshot of what the page showed and returns a check to run later. The check shares
// ownership of the client but holds a bare pointer to the engine, which must therefore outlive it.
std::function<base::Result<boost::json::object>(const base::Context&)> EngineCore::deferredQueue(
    Client& c, const boost::json::object& params, const boost::json::object& reply) {
  const std::string id = json::str(&params, "threadId");
  const std::string turn = json::str(&reply, "turnId");
  const bool canWrite = json::flag(&reply, "canWrite");
  const bool external = json::flag(&reply, "externalQueue");
  const int64_t updated = json::number(&reply, "updatedAt");
  const boost::json::object copied = params;
  std::shared_ptr<ThreadState> seen;
  std::shared_ptr<Client> client = c.shared_from_this();
  // A busy lock gives no check at all rather than making the page wait.
  if (!mu_.TryLock()) return nullptr;
  {
    auto it = sessions_.find(id);
    if (it != sessions_.end()) seen = it->second;
    mu_.Unlock();
  }
  auto current = [this, id, turn, canWrite, external, updated, copied, seen, client]() -> bool {
    // A thread that was not in sessions_ when the page was built has nothing to compare with, so
    // its check ends in errChanged.
    if (seen == nullptr || !mu_.TryLock()) return false;
    bool ok = false;
    auto it = sessions_.find(id);
    // Compares the state object itself, not just the id: a thread dropped and loaded again under
    // the same id counts as changed.
    if (current_ == client && it != sessions_.end() && it->second == seen) {
      const ThreadState& t = *seen;
      ok = !t.owner && !t.archived && !t.stopping && t.turn == turn &&
           t.updated == updated && t.locked == !canWrite && t.externalQueue == external &&
           sameProject(t.cwd, json::str(&copied, "cwd"));
    }
    mu_.Unlock();
    return ok;
  };
  return [this, current, canWrite, external, copied, client](const base::Context& ctx)
             -> base::Result<boost::json::object> {
    if (ctx.Ended()) return errChanged;
    // Never behind an exclusive holder: a check that has to wait has no answer.
    if (!calls_.ReaderTryLock()) return errChanged;
    bool answered = current();
    boost::json::object record{{"canWrite", canWrite}};
    if (answered) {
      if (external) record["externalQueue"] = true;
      inspectQueue(ctx, *client, copied, record);
      // The listing ran without mu_, so the thread may have moved on meanwhile. The second
      // comparison discards an answer that no longer fits the page.
      answered = !ctx.Ended() && current();
    }
    calls_.ReaderUnlock();
    if (!answered) return errChanged;
    return record;
  };
}

}  // namespace zarn::session
