// Send, steer and stop: a turn request written on an owned thread, checked
// once more right before its bytes leave.
#include <optional>

#include "core/base/cleanup.h"
#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/internal/mutate.h"
#include "core/session/project.h"

namespace zarn::session {
namespace json = base::json;

namespace {

// True only when the context carries a batch whose stage callback is set. A null batch and an
// empty callback both count as no attachments, which is why turnMutation can call stage without
// testing either again.
bool attachmentHook(const base::Context& ctx) {
  std::shared_ptr<UploadBatch> batch = attachmentsFrom(ctx);
  return batch != nullptr && static_cast<bool>(batch->stage);
}

// The queued submission to start, when the send is a usable queue start.
std::optional<std::string> queueStart(const base::Context& ctx, std::string_view op,
                                      const boost::json::object& params) {
  // at() throws when the key is absent, so turnMutation tests contains() before it calls this.
  const boost::json::value& v = params.at("nativeQueueStart");
  if (op != "send" || !v.is_string() || v.get_string().empty() || v.get_string().size() > kQueueIdBytes) {
    return std::nullopt;
  }
  const boost::json::value* images = params.if_contains("images");
  // The submission is already queued, so a start may not bring content of its own. A null images
  // value passes, but an empty array counts as present and is refused.
  if (!json::str(&params, "text").empty() || (images != nullptr && !images->is_null()) ||
      json::flag(&params, "nativeQueue") || attachmentHook(ctx)) {
    return std::nullopt;
  }
  return std::string(v.get_string());
}

}  // namespace

base::Result<boost::json::object> EngineCore::turnMutation(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                       std::string_view op, const boost::json::object& params) {
  const std::string id = json::str(&params, "threadId");
  const std::string cwd = json::str(&params, "cwd");
  const std::string turnId = json::str(&params, "turnId");
  const bool send = op == "send";
  const bool steer = op == "steer";

  // Tested for every op, so a stop or steer that carries the key is refused instead of having it
  // ignored. It also comes before the reservation, so nothing has to be undone.
  if (params.contains("nativeQueueStart")) {
    std::optional<std::string> submission = queueStart(ctx, op, params);
    if (!submission) return errChanged;
    return startQueued(ctx, c, params, *submission);
  }
  boost::json::object request{{"threadId", id}};
  if (send || steer) {
    if (steer && !projectReady(cwd)) return errProjectUnavailable;
    ZARN_ASSIGN_OR_RETURN(boost::json::array input, inputs(params));
    if (send && json::flag(&params, "nativeQueue")) return enqueueExternal(ctx, c, params, input);
    request["input"] = std::move(input);
  }
  const std::string text = json::str(&params, "text");
  const std::string model = json::str(&params, "model");
  const std::string reasoning = json::str(&params, "reasoning");
  if (send) {
    // Runs before the lookup below because that lookup accepts only an owned thread, and a first
    // send may still have to take the thread over. A failure here leaves nothing reserved.
    ZARN_RETURN_IF_ERROR(writable(ctx, c, params));
    if (!model.empty()) request["model"] = model;
    if (!reasoning.empty()) request["effort"] = reasoning;
  }

  // Reserve the thread: from here on it counts as busy.
  std::shared_ptr<ThreadState> view;
  std::string expected;
  {
    // The checks and the submitted flag share one hold of mu_. If the lock were dropped between
    // them, two sends could both find the thread idle and both go on.
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second->owner || !sameProject(it->second->cwd, cwd) || current_ != c) {
      return errNotInProject;
    }
    view = it->second;
    if (send && view->busy()) return errBusy;
    if (op == "stop" && !(view->canStop() && view->turn == turnId)) return errChanged;
    if (steer && !(view->canSteer() && view->turn == turnId)) return errChanged;
    // For steer and stop this equals turnId. For send it is the turn that was there before, and
    // the later checks use it to notice that another turn has slipped in.
    expected = view->turn;
    view->submitted = true;
  }
  // Clears the reservation on every return below. view is declared earlier and so outlives this
  // cleanup, which keeps the raw pointer valid. Returning from inside a locked block destroys that
  // lock first, so the cleanup can take mu_ itself.
  base::ScopedCleanup unreserve([this, t = view.get()] {
    base::MutexLock lock(mu_);
    t->submitted = false;
  });

  if ((send || steer) && attachmentHook(ctx)) {
    // Staged while the thread is reserved and before anything reaches Codex.
    ZARN_RETURN_IF_ERROR(attachmentsFrom(ctx)->stage(ctx));
    {
      // stage ran without mu_, so the thread may have changed hands, moved to another turn or been
      // archived meanwhile. busy() is no use here because it would count our own reservation; send
      // tests active() and the open interactions instead.
      base::MutexLock lock(mu_);
      auto it = sessions_.find(id);
      bool same = current_ == c && it != sessions_.end() && it->second == view && view->owner &&
                  view->turn == expected && !view->locked && !view->archived;
      if (steer) same = same && view->canSteer();
      if (send) same = same && !view->active() && view->interactions.empty();
      if (!same) return errChanged;
    }
    if (auto e = ctx.Err()) return *e;
  }

  if (steer) {
    request["expectedTurnId"] = turnId;
    ZARN_ASSIGN_OR_RETURN(boost::json::object reply, writeTurn(ctx, c, view, turnId, "turn/steer", request));
    // The steer was written and answered, so a reply naming another turn cannot be reported as a
    // plain refusal. Asking for turn-1 and hearing turn-2 gives an uncertain error.
    if (json::str(&reply, "turnId") != turnId) return uncertain(errChanged);
    return boost::json::object{{"threadId", id}, {"turnId", turnId}};
  }
  if (!send) {
    request["turnId"] = turnId;
    auto stopped = writeTurn(ctx, c, view, turnId, "turn/interrupt", request);
    if (!stopped.ok()) return stopped.error();
    return boost::json::object{{"threadId", id}, {"turnId", turnId}};
  }

  ZARN_ASSIGN_OR_RETURN(boost::json::object reply, writeTurn(ctx, c, view, expected, "turn/start", request));
  const boost::json::object* turn = json::object(&reply, "turn");
  std::string started = json::str(turn, "id");
  // A start must name a turn that was not there before. With expected "turn-1", a reply with
  // "turn-1" or with no id leaves open whether anything started, so the result is uncertain.
  if (started.empty() || started == expected) return uncertain(errChanged);
  {
    // Notifications are applied under the same mu_. If one has already moved view->turn on, the
    // reply's turn is not applied, since it could put back an older state of that turn.
    base::MutexLock lock(mu_);
    // Codex's "turn/started" may have been applied already.
    if (view->turn == expected && view->owner) view->applyTurn(*turn);
    // A message of blanks (an image alone) names nothing.
    if (view->title == kUntitled && !trimSpace(text).empty()) view->title = json::abbrev(text, kTitleLimit);
    if (!model.empty()) view->model = model;
    if (!reasoning.empty()) view->effort = reasoning;
    view->updated = clock_.NowMillis();
    invalidate();
  }
  return boost::json::object{{"threadId", id}, {"turnId", started}};
}

// Sends one request and sorts its outcome. askChecked is handed the check that compares the thread
// with what the caller saw; afterwards the guard tells whether the request was let out, and
// mutationResult classifies what came back.
base::Result<boost::json::object> EngineCore::writeTurn(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                    const std::shared_ptr<ThreadState>& view, const std::string& expected,
                                                    std::string_view method, boost::json::object request) {
  auto guard = std::make_shared<WriteGuard>();
  const std::string m(method);
  const Client* target = c.get();
  // The engine is only touched while the caller still waits (the guard
  // refuses afterwards), so capturing `this` cannot outlive the call.
  auto check = [this, guard, target, view, expected, m, ctx]() -> base::Status {
    return guard->admit([&]() -> base::Status {
      base::MutexLock lock(mu_);
      auto it = sessions_.find(view->id);
      bool ok = current_.get() == target && it != sessions_.end() && it->second == view &&
                view->turn == expected && view->owner && !view->archived && !view->locked;
      if (m == "turn/start") {
        // submitted must still be set: a start may leave only under the reservation turnMutation
        // made.
        ok = ok && !view->active() && !view->stopping && view->interactions.empty() && view->submitted;
      } else if (m == "turn/interrupt") {
        ok = ok && view->canStop();
      } else {
        ok = ok && view->canSteer();
      }
      if (!ok) return errChanged;
      if (auto e = ctx.Err()) return *e;
      // Marked in the same locked step that admits the write, so a second stop is refused even
      // before Codex replies.
      if (m == "turn/interrupt") {
        view->stopping = true;
        view->updated = clock_.NowMillis();
      }
      return base::Ok();
    });
  };
  auto reply = c->askChecked(ctx, method, std::move(request), check);
  // A request that never left did nothing, whatever stopped it.
  if (!guard->finish() && !reply.ok()) return reply.error();
  auto classified = mutationResult(std::move(reply));
  if (m == "turn/interrupt" && !classified.ok() && !base::Is(classified.error(), errUncertain)) {
    // Codex refused the interrupt: the turn goes on and may be stopped again.
    base::MutexLock lock(mu_);
    // The lock was released during the wait, so the thread is looked up again. Without the turn
    // comparison, a late refusal could clear the mark of a stop meant for a newer turn. An
    // uncertain result keeps the mark, because the interrupt may have taken effect.
    auto it = sessions_.find(view->id);
    if (current_ == c && it != sessions_.end() && it->second == view && view->turn == expected && view->stopping) {
      view->stopping = false;
      view->updated = clock_.NowMillis();
    }
  }
  return classified;
}

}  // namespace zarn::session
