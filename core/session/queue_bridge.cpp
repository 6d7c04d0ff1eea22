// Codex's own queue of a thread: listing it, adding a text message to the
// queue of a thread that another client holds, and starting the one
// submission of ours that still waits once the thread is free.
#include "core/session/internal/queue_bridge.h"

#include <set>

#include "core/base/json.h"
#include "core/base/random.h"
#include "core/session/errors.h"
#include "core/session/internal/engine_core.h"
#include "core/session/internal/mutate.h"
#include "core/session/internal/native_error.h"
#include "core/session/internal/writer_lock.h"
#include "core/session/ledger.h"
#include "core/session/project.h"

namespace zarn::session {
namespace json = base::json;

// Gathers the whole queue page by page, with one timeout shared by all pages. The result is the
// complete list or an error, never a part of it, because callers decide from its size whether
// exactly one submission waits.
base::Result<boost::json::array> nativeQueue(const base::Context& parent, Client& c, const std::string& threadId) {
  base::ScopedContext ctx(base::WithTimeout(parent, kQueueListTimeout));
  boost::json::array out;
  std::set<std::string> seen;
  std::string cursor;
  for (int page = 0; page < kQueuePages; ++page) {
    boost::json::object request{{"threadId", threadId}, {"limit", kQueuePage}};
    if (!cursor.empty()) request["cursor"] = cursor;
    ZARN_ASSIGN_OR_RETURN(boost::json::object reply, c.askChecked(ctx, "thread/queue/list", std::move(request), nullptr));
    const boost::json::value* data = reply.if_contains("data");
    if (data == nullptr || !data->is_array() || data->get_array().size() > static_cast<size_t>(kQueuePage)) {
      return errIncompatible;
    }
    for (const boost::json::value& entry : data->get_array()) {
      const boost::json::object* o = entry.if_object();
      const boost::json::value* id = o != nullptr ? o->if_contains("id") : nullptr;
      if (id == nullptr || !id->is_string() || id->get_string().empty()) return errIncompatible;
      // An id that comes twice, on one page or across two, would make the count wrong, so the
      // whole listing is refused.
      if (!seen.insert(std::string(id->get_string())).second) return errIncompatible;
      out.push_back(entry);
    }
    std::string next = json::str(&reply, "nextCursor");
    if (next.empty()) return out;
    // A cursor equal to the one just sent would fetch the same page again.
    if (next == cursor || next.size() > kMaxQueueCursor) return errIncompatible;
    cursor = std::move(next);
  }
  // The page limit is used up and Codex still names a next page: fail rather than return a
  // shortened list.
  return errIncompatible;
}

// Tells a Codex without the queue methods from one whose listing failed. Code -32601 is JSON-RPC's
// "method not found" and is enough alone; -32600 covers other bad requests too, so its message
// must also name the unknown variant and the list method.
bool unsupportedQueue(const base::Error& err) {
  const NativeError* ne = nativeErrorOf(err);
  if (ne == nullptr) return false;
  if (ne->Code == -32601) return true;
  return ne->Code == -32600 && ne->Message.find("unknown variant") != std::string::npos &&
         ne->Message.find("thread/queue/list") != std::string::npos;
}

// Makes every check before the one call that changes something, thread/queue/add. A check that
// fails returns a plain error, as nothing was queued; once the add has been answered, failures are
// wrapped as uncertain, because the message may already wait in the queue.
base::Result<boost::json::object> EngineCore::enqueueExternal(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                              const boost::json::object& params,
                                                              const boost::json::array& input) {
  const boost::json::object* only = input.size() == 1 ? json::object(&input[0]) : nullptr;
  std::shared_ptr<UploadBatch> batch = attachmentsFrom(ctx);
  if (only == nullptr || json::str(only, "type") != "text" || (batch != nullptr && batch->stage)) {
    return errQueueTextOnly;
  }
  const std::string id = json::str(&params, "threadId");
  const std::string cwd = json::str(&params, "cwd");
  if (!projectReady(cwd)) return errProjectUnavailable;
  ZARN_ASSIGN_OR_RETURN(boost::json::object native, verify(ctx, *c, id, cwd));
  if (archivedThread(native) || json::str(json::object(&native, "status"), "type") == "systemError") {
    return errChanged;
  }
  if (!nativeQueue(ctx, *c, id).ok() || !writerStateOf(*c, id).proved) return errChanged;
  {
    // The session is examined after the calls to Codex, since it may have changed while they ran
    // and mu_ is not held across them. A thread missing from sessions_ passes; a known one must
    // not be ours, archived or in another project.
    base::MutexLock lock(mu_);
    if (current_ != c) return errChanged;
    auto it = sessions_.find(id);
    if (it != sessions_.end() && (it->second->owner || it->second->archived || !sameProject(it->second->cwd, cwd))) {
      return errChanged;
    }
  }

  // A fresh id for this add, which the reply must echo to prove that it describes this message.
  const std::string clientId = base::NewUUID();
  ZARN_ASSIGN_OR_RETURN(
      boost::json::object reply,
      callMutation(ctx, *c, "thread/queue/add",
                   boost::json::object{{"threadId", id}, {"input", input}, {"clientUserMessageId", clientId}}));
  const boost::json::object* submission = json::object(&reply, "queuedSubmission");
  const boost::json::value* sid = submission != nullptr ? submission->if_contains("id") : nullptr;
  if (submission == nullptr || json::str(submission, "clientUserMessageId") != clientId || sid == nullptr ||
      !sid->is_string() || sid->get_string().empty() || queueText(*submission) != json::str(&params, "text")) {
    return uncertain(errIncompatible);
  }
  const std::string submissionId(sid->get_string());
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && !it->second->owner) it->second->fetched = base::TimePoint{};
  }
  // The message waits in Codex's queue now: its row must be written even if
  // the caller stops waiting.
  base::ScopedContext store(base::WithTimeout(base::Context::Background(), kCallTimeout));
  // startQueued later accepts a submission only if registered() confirms it with this ledger.
  // Without the row the message is queued but cannot be shown to be ours, hence the uncertain
  // result.
  if (auto st = ledger_->recordQueued(store, queueTarget(params), base::Sha256(submissionId),
                                      json::str(&params, "requestId"), queueDigest(*submission));
      !st.ok()) {
    return uncertain(base::Wrap(errStore, st.error()));
  }
  return boost::json::object{{"threadId", id}, {"queued", true}, {"queuedSubmissionId", submissionId}};
}

// Finds our waiting submission, makes the thread writable, checks the queue again, asks for the
// start and then polls the turns until the message shows up in one. From the second queue read on,
// each failure is uncertain, because the message may be running by then.
base::Result<boost::json::object> EngineCore::startQueued(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                          const boost::json::object& params,
                                                          const std::string& submission) {
  const std::string id = json::str(&params, "threadId");
  const std::string cwd = json::str(&params, "cwd");
  bool owned = false;
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    owned = it != sessions_.end() && it->second->owner;
  }
  if (owned || writerStateOf(*c, id).held) return errChanged;
  if (auto native = verify(ctx, *c, id, cwd); !native.ok()) return native.error();

  // The one submission waiting, and ours.
  auto ours = [&](const boost::json::array& queued) -> const boost::json::object* {
    // With two submissions waiting nothing qualifies, even if one of them is ours.
    const boost::json::object* only = queued.size() == 1 ? json::object(&queued[0]) : nullptr;
    if (only == nullptr || json::str(only, "id") != submission || !registered(ledger_.get(), ctx, params, *only)) {
      return nullptr;
    }
    return only;
  };
  auto before = nativeQueue(ctx, *c, id);
  if (!before.ok()) return errChanged;
  const boost::json::object* kept = ours(*before);
  if (kept == nullptr) return errChanged;
  // Client id and text are remembered from the first read: they identify the message in the turn
  // list after it has left the queue.
  const std::string clientId = json::str(kept, "clientUserMessageId");
  const std::string text = queueText(*kept);

  ZARN_RETURN_IF_ERROR(writable(ctx, c, params));

  auto again = nativeQueue(ctx, *c, id);
  if (!again.ok()) return uncertain(again.error());
  const boost::json::object* still = ours(*again);
  // The submission may have left the queue since the first read. Then no start is sent, which
  // avoids a second run, but the polling below still looks for its turn.
  if (still != nullptr && json::str(still, "clientUserMessageId") == clientId) {
    // Only the turn list proves a start; the reply is not trusted.
    (void)c->ask(ctx, "thread/queue/start", boost::json::object{{"threadId", id}, {"queuedSubmissionId", submission}});
  }

  // Derived from ctx, so polling ends at kQueueStartWait or when the caller's context ends,
  // whichever comes first.
  base::ScopedContext wait(base::WithTimeout(ctx, kQueueStartWait));
  for (;;) {
    auto listed = c->ask(wait, "thread/turns/list",
                         boost::json::object{{"threadId", id}, {"limit", 1}, {"sortDirection", "desc"},
                                             {"itemsView", "full"}});
    if (!listed.ok()) {
      // Only our own waiting time ran out while the caller still waits: report errChanged instead
      // of the bare timeout of the call.
      if (!ctx.Err() && wait.ctx().Err()) return uncertain(errChanged);
      return uncertain(listed.error());
    }
    for (const boost::json::value& turn : json::list(&*listed, "data")) {
      const std::string turnId = json::str(&turn, "id");
      if (turnId.empty()) continue;
      for (const boost::json::value& item : json::list(&turn, "items")) {
        // The client id selects the message and the text is compared as well; a match on the id
        // alone does not count as a start.
        if (json::str(&item, "type") != "userMessage" || json::str(&item, "clientId") != clientId) continue;
        const boost::json::object* o = item.if_object();
        // queueText takes an object with an "input" field, as queue entries have, so the item's
        // content is wrapped in one; missing content becomes null.
        boost::json::object asInput{{"input", o != nullptr && o->contains("content") ? o->at("content") : nullptr}};
        if (queueText(asInput) == text) return boost::json::object{{"threadId", id}, {"turnId", turnId}};
      }
    }
    // Pauses between two polls, but wakes as soon as the wait or the caller's context ends.
    if (wait.ctx().Done().WaitUntil(base::SteadyClock::now() + kQueueStartPoll)) {
      if (ctx.Err()) return uncertain(*ctx.Err());
      return uncertain(errChanged);
    }
  }
}

}  // namespace zarn::session
