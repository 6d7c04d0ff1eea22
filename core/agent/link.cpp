// The remote link's generations: launch, stop, the access failure and the
// callbacks of one epoch.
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

void Agent::Start() {
  started_.Do([&] {
    base::MutexLock lock(mu_);
    if (sys::Exists(sys::path::Join(dir_, kRemoteDisabledFile))) {
      if (st_.Enabled) {
        queueRemovalLocked();
        st_.Token.clear();
        st_.AutoAccess = false;
        st_.AccessRevoked = true;
        st_.RegisterPending = false;
      }
      st_.Enabled = false;
    }
    if (validateSharesLocked() && st_.Enabled && !st_.Token.empty()) launchLocked();
    // The monitor and device-removal workers join here with their parts.
  });
}

void Agent::stopPreviews(const std::string& login) {
  if (previews_) previews_->StopAll(login);
}

void Agent::launchLocked() {
  uint64_t e = ++epoch_;
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  if (ctx_.ctx.Ended()) return;  // closing: no new generation
  stopPreviews("");
  online_ = false;
  reason_ = kConnecting;
  State copy = st_;
  base::ContextAndCancel link = base::WithCancel(ctx_.ctx);
  cancel_ = link.cancel;
  updates_ = std::make_shared<base::Signal>();

  transport::Host host;
  host.Server = copy.Server;
  host.Token = copy.Token;
  host.ID = copy.DeviceID;
  host.Name = copy.Name;
  host.Register = copy.RegisterPending;
  host.RetryRegistration = copy.AutoAccess;
  host.Dispatch = [this, e](const base::Context& ctx, const std::string& login, const std::string& op,
                            const boost::json::object& params) { return call(ctx, caller{true, login, e}, op, params); };
  // Overview events come from the monitor loop; until it runs there are none.
  host.Snapshot = [] { return std::vector<overview::Event>{}; };
  host.Updates = updates_;
  host.Online = [this, e](bool on) { onlineFor(e, on); };
  host.Connections = [this](int64_t delta) { conns_.fetch_add(static_cast<int32_t>(delta)); };
  host.Revoke = [this](const std::string& login) { stopPreviews(login); };
  host.Disconnected = [](const std::string&) {};

  base::MutexLock workers(workersMu_);
  workers_.emplace_back([this, e, host = std::move(host), ctx = link.ctx]() mutable {
    base::Status st = opts_.runLink(ctx, host);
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
  st_.Enabled = false;
  st_.RegisterPending = false;
  st_.Token.clear();
  reason_.clear();
  std::string marker = sys::path::Join(dir_, kRemoteDisabledFile);
  (void)sys::WriteOwnerOnly(marker, "off");  // best effort
}

void Agent::failAccessLocked(const base::Error& err) {
  stopLocked();
  st_.AutoAccess = false;
  st_.AccessRevoked = true;
  reason_ = err.text();
}

}  // namespace zarn::agent
