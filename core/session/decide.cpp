// The operation "decide": one answer to an open approval or question,
// written at most once. The pre-write check claims the interaction on the
// client's writer task right before the bytes go out, so two callers, a
// changed thread or a caller that stopped waiting can never let a second
// answer (or a stale one) through.
#include <algorithm>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"

namespace zarn::session {
namespace json = base::json;

base::Result<boost::json::value> EngineCore::decide(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                const boost::json::object& params) {
  const std::string threadId = json::str(&params, "threadId");
  const std::string turnId = json::str(&params, "turnId");
  const std::string interactionId = json::str(&params, "interactionId");
  const std::string decision = json::str(&params, "decision");

  std::shared_ptr<ThreadState> t;
  std::shared_ptr<Interaction> i;
  std::string line;
  uint64_t attempt = 0;
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(threadId);
    if (current_ != c || it == sessions_.end() || !it->second->canStop() ||
        !sameProject(it->second->cwd, json::str(&params, "cwd")) || turnId != it->second->turn) {
      return errChanged;
    }
    t = it->second;
    for (const auto& open : t->interactions) {
      if (open->key == interactionId && !open->queued && !open->claimed) {
        i = open;
        break;
      }
    }
    if (!i) return errAnswered;
    ZARN_ASSIGN_OR_RETURN(boost::json::object result, i->response(params));
    if (decision == "accept" && !i->verifyTargets(t->cwd)) return errChanged;
    i->queued = true;
    attempt = ++i->attempt;
    // By hand: the id goes back exactly as Codex wrote it.
    line = "{\"id\":" + i->rawID + ",\"result\":" + json::Write(result) + "}\n";
  }

  // The client by address only: this check may be the last thing its writer
  // task holds, and must not keep the client alive there.
  auto check = [this, ctx, writer = c.get(), t, i, turn = turnId, decision, attempt]() -> base::Status {
    if (auto e = ctx.Err()) return *e;
    base::MutexLock lock(mu_);
    auto it = sessions_.find(t->id);
    bool listed = std::find(t->interactions.begin(), t->interactions.end(), i) != t->interactions.end();
    if (it == sessions_.end() || it->second != t || current_.get() != writer || !t->canStop() || t->turn != turn ||
        !i->queued || i->claimed || i->attempt != attempt || !listed) {
      return errChanged;
    }
    if (decision == "accept" && !i->verifyTargets(t->cwd)) return errChanged;
    if (auto e = ctx.Err()) return *e;
    i->claimed = true;
    if (decision == "cancel") {
      t->stopping = true;
      t->updated = clock_.NowMillis();
    }
    return base::Ok();
  };
  base::Status written = c->writeRaw(ctx, std::move(line), check);

  bool claimed = false;
  {
    base::MutexLock lock(mu_);
    i->queued = false;
    if (written.ok()) i->claimed = true;
    claimed = i->claimed;
  }
  if (!written.ok()) {
    // Claimed means the bytes may have reached Codex; otherwise they never
    // left and the interaction is open for another try.
    if (claimed) return uncertain(written.error());
    return written.error();
  }
  return boost::json::value(boost::json::object{
      {"accepted", true}, {"threadId", threadId}, {"turnId", turnId}, {"interactionId", interactionId}});
}

}  // namespace zarn::session
