#include "core/transport/datachannel.h"

#include <utility>

#include "core/base/trace.h"
#include "core/transport/internal/datachannel_core.h"
#include "core/transport/link.h"

namespace zarn::transport {

RequestSteps StepsOf(Link& l) {
  RequestSteps steps;
  steps.dispatch = l.host().Dispatch;
  steps.verify = [&l](const base::Context& ctx, const std::string& login) {
    return l.verify(ctx, login);
  };
  steps.active = [&l] { return l.active(); };
  return steps;
}

std::unique_ptr<RequestChannel> RequestChannel::Receive(const base::Context& peer,
                                                        std::shared_ptr<DataChannel> channel,
                                                        std::string login,
                                                        base::CancelFunc close_peer,
                                                        RequestSteps steps) {
  auto core = std::make_shared<Core>(peer, channel, std::move(login), std::move(close_peer),
                                     std::move(steps));
  std::weak_ptr<Core> weak = core;
  channel->SetBufferedAmountLowThreshold(kBufferedLowThreshold);
  channel->OnBufferedAmountLow([weak] {
    if (auto c = weak.lock()) c->Wake();
  });
  // Each acknowledgement lets the writer look again: a reply waits for the
  // watermark of its class, which lies above the low threshold, and should
  // not sit out the re-check interval once the buffer is under it.
  channel->OnAcknowledged([weak] {
    if (auto c = weak.lock()) c->Wake();
  });
  core->StartWriter();
  channel->OnMessage([weak](std::string data, bool binary) {
    if (auto c = weak.lock()) c->OnMessage(data, binary);
  });
  return std::unique_ptr<RequestChannel>(new RequestChannel(std::move(core)));
}

RequestChannel::~RequestChannel() { core_->Shutdown(); }

size_t RequestChannel::TasksForTesting() const { return core_->LiveTasks(); }

RequestChannel::Core::Core(const base::Context& peer, std::shared_ptr<DataChannel> channel,
                           std::string login, base::CancelFunc close_peer, RequestSteps steps)
    : own_(base::WithCancel(peer)),
      channel_(std::move(channel)),
      login_(std::move(login)),
      close_peer_(std::move(close_peer)),
      steps_(std::move(steps)),
      clock_(steps_.clock != nullptr ? *steps_.clock : base::SystemClock()) {}

void RequestChannel::Core::StartWriter() {
  writer_ = std::jthread([this] {
    outbox_.Run(
        own_.ctx, *channel_, [this] { return Active(); }, close_peer_, clock_);
  });
}

void RequestChannel::Core::OnMessage(std::string_view data, bool binary) {
  if (own_.ctx.Ended()) return;  // the peer is ending: nothing more is taken
  if (binary || data.size() > kMaxInboundMessage) return ClosePeer();
  auto piece = DecodePiece(data);
  if (!piece.ok()) return ClosePeer();
  if (piece->cancel_read) {
    if (piece->id.size() != kRequestIdBytes || !piece->chunk.empty() || piece->last ||
        piece->cancel) {
      return ClosePeer();
    }
    return CancelRead(piece->id);
  }
  std::string id = piece->id;
  std::optional<std::string> message;
  bool refused = false;
  {
    base::MutexLock lock(handler_mu_);
    auto done = assembler_.Accept(std::move(*piece));
    if (done.ok()) {
      message = std::move(*done);
    } else {
      refused = true;
    }
  }
  if (refused) return ClosePeer();
  if (message) {
    base::TraceMark("host.assembled");
    Begin(std::move(id), std::move(*message));
  }
}

void RequestChannel::Core::CancelRead(const std::string& id) {
  std::shared_ptr<Running> r;
  {
    base::MutexLock lock(registry_mu_);
    auto it = registry_.find(id);
    if (it == registry_.end()) return;
    r = it->second;
    base::MutexLock running_lock(r->mu);
    // Only reads can be cancelled: a request not decoded yet keeps running,
    // and its slot, until its task knows what it is.
    if (r->kind != Running::Kind::kRead) {
      r->cancel_asked = true;
      return;
    }
    registry_.erase(it);
    r->cancelled = true;
  }
  r->stop();
  // The client counts the read as gone as soon as it sent "cancelRead": its
  // next requests must find the slots free and the id unused, even while the
  // task is still winding down.
  GiveBack(*r);
  outbox_.Wake();
}

void RequestChannel::Core::Begin(std::string id, std::string message) {
  if (!slots_.TryAcquire()) return ClosePeer();
  Request req;
  req.t0 = clock_.Now();
  req.ctx = base::WithCancel(own_.ctx);
  req.running = std::make_shared<Running>(req.ctx.cancel);
  {
    base::MutexLock lock(registry_mu_);
    if (!registry_.emplace(id, req.running).second) {
      req.ctx.cancel();
      slots_.Release();
      ClosePeer();
      return;
    }
  }
  req.id = std::move(id);
  req.message = std::move(message);
  std::string rid = req.id;
  auto running = req.running;
  auto cancel = req.ctx.cancel;
  SpawnResult started = Spawn(std::move(req));
  if (started != SpawnResult::kStarted) {
    Unregister(rid, running);
    cancel();
    GiveBack(*running);
  }
  // Too many tasks: cancelled reads that do not wind down, a dispatcher
  // that ignores its context.
  if (started == SpawnResult::kTooMany) ClosePeer();
}

RequestChannel::Core::SpawnResult RequestChannel::Core::Spawn(Request req) {
  std::list<Task> finished;  // joined outside the lock
  base::MutexLock lock(tasks_mu_);
  if (closed_) return SpawnResult::kClosed;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  if (tasks_.size() >= kMaxLiveTasks) return SpawnResult::kTooMany;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, done, req = std::move(req)]() mutable {
    RunRequest(req);
    done->store(true);
  });
  tasks_.push_back(Task{done, std::move(thread)});
  return SpawnResult::kStarted;
}

void RequestChannel::Core::Unregister(const std::string& id, const std::shared_ptr<Running>& r) {
  base::MutexLock lock(registry_mu_);
  auto it = registry_.find(id);
  if (it != registry_.end() && it->second == r) registry_.erase(it);
}

void RequestChannel::Core::GiveBack(Running& r) {
  base::MutexLock lock(r.mu);
  if (r.holds_slot) slots_.Release();
  if (r.holds_read) reads_.Release();
  r.holds_slot = false;
  r.holds_read = false;
}

void RequestChannel::Core::Shutdown() {
  std::list<Task> tasks;
  {
    base::MutexLock lock(tasks_mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  own_.cancel();
  tasks.clear();  // joins
  if (writer_.joinable()) writer_.join();
}

size_t RequestChannel::Core::LiveTasks() {
  base::MutexLock lock(tasks_mu_);
  size_t n = 0;
  for (const Task& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace zarn::transport
