#include "core/transport/link.h"

#include <utility>

#include "core/base/json.h"
#include "core/base/trace.h"
#include "core/transport/heartbeat.h"
#include "core/transport/origin.h"

namespace zarn::transport {
namespace {

// On a trickle connection only the service's own keep-alives count: the
// client-driven frames can come from a client that keeps a dead PC link
// looking alive.
// How long a revocation waits for the login's peers to end before it tells
// the agent all the same.
constexpr std::chrono::milliseconds kRevokeCloseWait{5000};

bool Renews(const std::string& type, bool trickle) {
  if (type == "ready" || type == "lease") return true;
  if (trickle) return false;
  return type != "iceBatch" && type != "iceAbort";
}

}  // namespace

Link::Link(Host& host, std::unique_ptr<net::WebSocket> ws, base::ContextAndCancel ctx,
           const Host::RunOptions& opts)
    : host_(host),
      ws_(std::move(ws)),
      ctx_(std::move(ctx)),
      opts_(opts),
      peers_(host.Connections, host.Disconnected) {}

Link::~Link() {
  finish();
  tasks_.Wait();
}

base::Status Link::serve() {
  ws_->SetReadLimit(kReadLimit);
  const base::Clock& clock = *opts_.clock;
  base::TimePoint deadline = clock.Now() + opts_.timing.read;
  bool trickle = false;
  bool expired = false;
  while (!expired) {
    // The deadline is the clock's: it ends the read through a context.
    base::ScopedContext read(base::WithDeadline(ctx_.ctx, deadline, clock));
    auto msg = ws_->Read(read, base::TimePoint::max());
    if (!msg.ok() || clock.Now() > deadline) break;
    auto f = decodeFrame(msg->data);
    if (!f.ok()) break;
    if (Renews(f->Type, trickle)) deadline = clock.Now() + opts_.timing.read;
    act(*f, trickle, expired);
  }
  finish();
  if (expired) return base::Error(ErrAccessExpired);
  return base::Error(errSignalLost);
}

void Link::act(const Frame& f, bool& trickle, bool& expired) {
  const std::string& type = f.Type;
  if (type == "offer") {
    if (!active_.load()) return;
    if (!f.Trickle) {
      start([this, f] { opts_.answerer.answer(*this, ctx_.ctx, nullptr, f); });
    } else if (trickle) {
      opts_.answerer.beginTrickle(*this, ctx_.ctx, f);
    }
  } else if (type == "ready") {
    // Another device's id, or a second "ready", means the service no longer
    // speaks to this registration.
    if (f.ID != host_.ID || active_.exchange(true)) {
      expired = true;
      return;
    }
    host_.Register = false;
    trickle = f.Trickle;
    if (host_.Online) host_.Online(true);
    bool delta = f.Delta;
    start([this, delta] { sendHeartbeats(ctx_.ctx, host_, delta, *this); });
  } else if (type == "revoke") {
    disconnect(f.Login);
    // The agent hears of it once those peers have ended, not while their
    // channels are still open; waiting in a task keeps the frame loop going.
    std::string login = f.Login;
    start([this, login] {
      (void)peers_.waitGone(login, ctx_.ctx, base::SteadyClock::now() + kRevokeCloseWait);
      if (host_.Revoke) host_.Revoke(login);
    });
  } else if (type == "checked") {
    std::shared_ptr<base::Channel<bool>> slot;
    {
      base::MutexLock lock(checks_mu_);
      auto it = checks_.find(f.ID);
      if (it == checks_.end()) return;
      slot = std::move(it->second);
      checks_.erase(it);
    }
    (void)slot->TrySend(f.Valid);
  } else if (type == "iceBatch" || type == "iceAbort") {
    opts_.answerer.passCandidates(*this, f);
  }
  // "lease" renews the deadline only; other types are ignored.
}

void Link::finish() {
  if (finished_.exchange(true)) return;
  // Inactive first, so that no task woken by the cancel sees the link active.
  active_.store(false);
  ctx_.cancel();
  disconnect("");
  ws_->Close();
}

base::Status Link::send(const boost::json::object& f) {
  std::string text = base::json::Write(f);
  base::MutexLock lock(writer_);
  return ws_->WriteText(ctx_.ctx, text, base::SteadyClock::now() + opts_.timing.write);
}

bool Link::verify(const base::Context& ctx, const std::string& login) {
  if (!active_.load()) return false;
  const std::string id = Key();
  auto slot = std::make_shared<base::Channel<bool>>(1);
  {
    base::MutexLock lock(checks_mu_);
    checks_[id] = slot;
  }
  struct Unregister {
    Link* self;
    const std::string& id;
    ~Unregister() {
      base::MutexLock lock(self->checks_mu_);
      self->checks_.erase(id);
    }
  } unregister{this, id};

  if (!send(checkFrame(id, login)).ok()) return false;
  base::TraceMark("host.check_sent");
  std::optional<bool> verdict;
  base::RecvCase<bool> answer(*slot, &verdict, nullptr);
  // The connection's end also ends the wait: no verdict can come any more.
  base::EventCase ended(ctx_.ctx.Done());
  int which = base::Select(ctx, {&answer, &ended}, opts_.clock->Now() + opts_.timing.verify, *opts_.clock);
  return which == 0 && verdict.value_or(false) && active_.load();
}

void Link::disconnect(std::string_view login) {
  negotiations_.cancel(login);
  peers_.close(login);
}

}  // namespace zarn::transport
