// One request task: envelope, login check, read slot, dispatch, reply.
#include <optional>
#include <utility>

#include "core/base/json.h"
#include "core/base/trace.h"
#include "core/transport/internal/datachannel_core.h"
#include "core/transport/stage.h"

namespace zarn::transport {

namespace json = base::json;

namespace {

// Finished JSON, so the oversize path needs no encoder. Its text repeats kReplyTooLargeText from
// datachannel.h; change both together.
constexpr std::string_view kTooLargeReply = R"({"error":"返回内容过大"})";

// The defaults stand for members the client left out. An empty op is in no table, so it is treated
// as a mutation of class 1.
struct Envelope {
  std::string op;
  json::Object params;
  bool low_priority = false;
};

// Keys match without regard to case; a missing or null member is empty, a
// member of another kind makes the body no envelope.
std::optional<Envelope> DecodeEnvelope(std::string_view body) {
  auto parsed = json::ParseObject(body);
  if (!parsed.ok()) return std::nullopt;
  Envelope e;
  if (const json::Value* v = json::FindFold(&*parsed, "op"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    e.op = std::string(v->as_string());
  }
  if (const json::Value* v = json::FindFold(&*parsed, "params"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return std::nullopt;
    e.params = v->as_object();
  }
  if (const json::Value* v = json::FindFold(&*parsed, "lowPriority");
      v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return std::nullopt;
    e.low_priority = v->as_bool();
  }
  return e;
}

std::string ErrorReply(std::string_view text) {
  json::Object o;
  o["error"] = text;
  return json::Write(o);
}

}  // namespace

void RequestChannel::Core::RunRequest(Request& req) {
  struct Cleanup {
    Core* core;
    Request& req;
    // Runs on every return path. A mutation was already unregistered after decoding, so this
    // second Unregister must do no harm.
    ~Cleanup() {
      core->Unregister(req.id, req.running);
      req.ctx.cancel();
      core->GiveBack(*req.running);
    }
  } cleanup{this, req};

  base::TraceMark("host.task");
  if (steps_.task_started_for_testing) steps_.task_started_for_testing(req.id);
  std::optional<Envelope> env = DecodeEnvelope(req.message);
  if (!env) return ClosePeer();
  req.message.clear();
  const bool read = ReadOnly(env->op);
  bool cancel_asked = false;
  {
    // The kind is published and the flag read under one lock, so no cancel falls between: an
    // earlier one has left cancel_asked set, a later one finds the kind known.
    base::MutexLock lock(req.running->mu);
    req.running->kind = read ? Running::Kind::kRead : Running::Kind::kOther;
    cancel_asked = req.running->cancel_asked;
  }
  if (read && cancel_asked) return;  // cancelled before anyone knew it was a read

  // A mutation runs under the channel's context and is stopped only through it; a read gets its
  // own context, which "cancelRead" can end, with a sampler attached for stage times.
  base::Context ctx = own_.ctx;
  std::shared_ptr<Sampling> sampling;
  if (read) {
    sampling = std::make_shared<Sampling>(clock_);
    ctx = WithSampling(req.ctx.ctx, sampling);
  } else {
    Unregister(req.id, req.running);  // "cancelRead" cannot reach it
  }

  if (ctx.Ended()) return;
  const base::TimePoint t1 = clock_.Now();
  if (!steps_.verify(ctx, login_)) {
    // A check cut short by a cancel also returns false; only a refusal under a live context closes
    // the peer.
    if (!ctx.Ended()) ClosePeer();
    return;
  }
  base::TraceMark("host.verdict");
  const base::TimePoint t2 = clock_.Now();
  if (ctx.Ended()) return;

  if (read) {
    bool refused = false;
    {
      // The cancelled check, the slot and holds_read share one lock; otherwise a cancel in between
      // could miss a slot just taken and leave it held until the task ends.
      base::MutexLock lock(req.running->mu);
      if (req.running->cancelled) return;
      if (reads_.TryAcquire()) {
        req.running->holds_read = true;
      } else {
        refused = true;
      }
    }
    // Sent after the lock is released, since the outbox may wait.
    if (refused) {
      Response r;
      r.ctx = ctx;
      r.id = req.id;
      r.raw = ErrorReply(kTooManyReadsText);
      r.priority = 1;
      r.ready = clock_.Now();
      outbox_.Send(own_.ctx, std::move(r));
      return;
    }
  }

  base::Result<json::Value> result = steps_.dispatch(ctx, login_, env->op, env->params);
  if (ctx.Ended() || !Active()) return;
  base::TraceMark("host.dispatched");
  const base::TimePoint t3 = clock_.Now();

  std::string raw;
  if (result.ok()) {
    json::Object reply;
    // Only an object can take the extra member; a status result of another kind goes out
    // unchanged.
    if (env->op == "status" && result->is_object()) {
      json::Object status = result->as_object();
      status["cancelRead"] = true;  // tells the client this PC understands "cancelRead"
      reply["data"] = std::move(status);
    } else {
      reply["data"] = std::move(*result);
    }
    raw = json::Write(reply);
  } else {
    raw = ErrorReply(result.error().text());
  }
  // The cap counts the encoded text with its {"data":...} wrapper and escapes, not the bare value.
  if (raw.size() > kMaxReplyBytes) raw = std::string(kTooLargeReply);
  base::TraceMark("host.encoded");

  Response r;
  r.priority = Priority(env->op, env->params, env->low_priority);
  const base::TimePoint t4 = clock_.Now();
  if (read) {
    Timing timing = sampling->Stages();
    timing["queueMs"] = WholeMillis(req.t0, t1);
    timing["verifyMs"] = WholeMillis(t1, t2);
    timing["dispatchMs"] = WholeMillis(t2, t3);
    timing["marshalMs"] = WholeMillis(t3, t4);
    r.timing = std::move(timing);
  }
  r.ctx = ctx;
  r.id = req.id;
  r.raw = std::move(raw);
  r.ready = t4;
  // The channel's context governs the sending, while r.ctx still lets a cancelled read's reply be
  // dropped as it waits.
  outbox_.Send(own_.ctx, std::move(r));
}

}  // namespace zarn::transport
