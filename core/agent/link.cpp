// The remote link's generations: launch, stop and the callbacks of one
// epoch.
#include "core/agent/errors.h"
#include "core/agent/internal/dispatch.h"
#include "core/base/crypto.h"
#include "core/sys/fd.h"
#include "core/sys/files.h"
#include "core/sys/path.h"

namespace zarn::agent {
namespace {

constexpr const char* kConnecting = "正在接入";
constexpr const char* kInterrupted = "远程连接中断";

}  // namespace

// The connections one link generation reported. When its run ends, what it
// still counts is taken back and later reports are dropped, so that a link
// cancelled with peers open never leaves the agent busy.
struct Agent::linkGeneration {
  base::Mutex mu;
  int64_t balance ZARN_GUARDED_BY(mu) = 0;
  bool ended ZARN_GUARDED_BY(mu) = false;

  // Moves the balance and the shared counter by the same delta under one lock. After reports of
  // +1, +1 and -1 the balance is 1, so end() takes 1 back; a -1 arriving later is dropped, or the
  // counter would fall one too low.
  void add(std::atomic<int32_t>& conns, int64_t delta) ZARN_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (ended) return;
    balance += delta;
    conns.fetch_add(static_cast<int32_t>(delta));
  }
  void end(std::atomic<int32_t>& conns) ZARN_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (ended) return;
    ended = true;
    conns.fetch_sub(static_cast<int32_t>(balance));
    balance = 0;
  }
};

void Agent::Start() {
  started_.Do([&] {
    {
      base::MutexLock lock(mu_);
      if (sys::Exists(sys::path::Join(dir_, kRemoteDisabledFile))) {
        // The marker written by stopLocked() outranks a profile that still says enabled. The
        // removal is queued first because queueRemovalLocked() does nothing once the token is
        // empty or Enabled is false.
        if (st_.Enabled) {
          queueRemovalLocked();
          st_.Token.clear();
          st_.AutoAccess = false;
          st_.AccessRevoked = true;
          st_.RegisterPending = false;
        }
        st_.Enabled = false;
      }
      // The shares are validated even when the link is off, because that call is the first
      // operand.
      if (validateSharesLocked() && st_.Enabled && !st_.Token.empty()) launchLocked();
    }
    base::MutexLock workers(workersMu_);
    workers_.emplace_back([this] { watch(); });
    // The device-removal worker joins here with its part.
  });
}

// Only queues the login, so callers may hold mu_; StopAll itself runs in runStops().
void Agent::stopPreviews(const std::string& login) {
  if (!previews_) return;
  base::MutexLock lock(stopsMu_);
  if (stopsClosed_) return;
  stops_.push_back(login);
  stopsCv_.Signal();
}

void Agent::runStops() {
  for (;;) {
    std::vector<std::string> batch;
    {
      base::MutexLock lock(stopsMu_);
      while (stops_.empty() && !stopsClosed_) stopsCv_.Wait(stopsMu_);
      // Reached with an empty queue only after closing, so logins queued before the close are
      // still handled.
      if (stops_.empty()) return;
      // Swapping the queue out lets StopAll run without stopsMu_, and new logins can be queued
      // meanwhile.
      batch.swap(stops_);
    }
    for (const std::string& login : batch) previews_->StopAll(login);
  }
}

void Agent::launchLocked() {
  // Raising the epoch comes first: callbacks of the previous link carry the old number, say 4
  // against 5, and onlineFor(), linkEnded() and snapshot() then ignore them.
  uint64_t e = ++epoch_;
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  if (ctx_.ctx.Ended()) return;  // closing: no new generation
  stopPreviews("");
  online_ = false;
  reason_ = kConnecting;
  // Forgetting the reported states makes the first monitor tick after coming online notify the new
  // link.
  reported_.reset();
  State copy = st_;
  base::ContextAndCancel link = base::WithCancel(ctx_.ctx);
  cancel_ = link.cancel;
  // A fresh signal for each generation, so a wake-up left over from the old link does not reach
  // this one.
  updates_ = std::make_shared<base::Signal>();
  auto gen = std::make_shared<linkGeneration>();
  generation_ = gen;

  transport::Host host;
  host.Server = copy.Server;
  host.Token = copy.Token;
  host.ID = copy.DeviceID;
  host.Name = copy.Name;
  host.Register = copy.RegisterPending;
  host.RetryRegistration = copy.AutoAccess;
  host.Dispatch = [this, e](const base::Context& ctx, const std::string& login, const std::string& op,
                            const boost::json::object& params) { return call(ctx, caller{true, login, e}, op, params); };
  host.Snapshot = [this, e] { return snapshot(e); };
  host.Updates = updates_;
  host.Online = [this, e](bool on) { onlineFor(e, on); };
  // The callback shares ownership of gen, so a report made after the run has ended still finds it
  // and is dropped there.
  host.Connections = [this, gen](int64_t delta) { gen->add(conns_, delta); };
  host.Revoke = [this](const std::string& login) { stopPreviews(login); };
  // Speech clips of a login end here once voice input exists.
  host.Disconnected = [](const std::string&) {};

  base::MutexLock workers(workersMu_);
  // The caller holds mu_, so a link that fails at once waits in linkEnded() until the launch is
  // complete.
  workers_.emplace_back([this, e, gen, host = std::move(host), ctx = link.ctx]() mutable {
    base::Status st = opts_.runLink(ctx, host);
    gen->end(conns_);
    linkEnded(e, st);
  });
}

void Agent::linkEnded(uint64_t e, const base::Status& st) {
  base::MutexLock lock(mu_);
  if (epoch_ != e || st.ok()) return;
  failAccessLocked(st.error());
  (void)save();
}

void Agent::onlineFor(uint64_t e, bool on) {
  base::MutexLock lock(mu_);
  if (epoch_ != e) return;
  online_ = on;
  reason_.clear();
  // The first successful connection completes the registration. If that cannot be saved, access
  // fails instead of going on with a state the disk does not have.
  if (on && st_.RegisterPending) {
    st_.RegisterPending = false;
    if (auto saved = save(); !saved.ok()) {
      failAccessLocked(saved.error());
      return;
    }
  }
  if (!on) {
    reason_ = kInterrupted;
    stopPreviews("");
  }
}

// Needs the server, device id and token still in place, so callers run it before clearing them.
// The entry keeps a digest of the token, not the token.
void Agent::queueRemovalLocked() {
  if (!st_.Enabled || st_.Token.empty() || st_.DeviceID.empty() || st_.Server.empty()) return;
  st_.Removals.push_back(Removal{st_.Server, st_.DeviceID, base::digest(st_.Token)});
  retryRemovals_->Notify();
}

void Agent::stopLocked() {
  ++epoch_;
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  stopPreviews("");
  queueRemovalLocked();
  online_ = false;
  reported_.reset();
  st_.Enabled = false;
  st_.RegisterPending = false;
  st_.Token.clear();
  reason_.clear();
  // Start() looks for this marker, so the link stays off even if the profile on disk still says
  // enabled.
  std::string marker = sys::path::Join(dir_, kRemoteDisabledFile);
  (void)sys::WriteOwnerOnly(marker, "off");  // best effort
}

}  // namespace zarn::agent
