// A Host run against the in-process ControlPeer with short time limits, its
// callbacks recorded. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/transport/host.h"
#include "core/transport/link.h"
#include "core/transport/testing/control_peer.h"

namespace zarn::transport::testing {

inline const std::string kDevice = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kToken = "token-1";

// The default ID is the one the fixture gives host_, so a test passes another id only to play a
// peer that announces the wrong device.
inline boost::json::object Ready(const std::string& id = kDevice, bool trickle = false, bool delta = false) {
  return {{"Type", "ready"}, {"ID", id}, {"Trickle", trickle}, {"Delta", delta}};
}

class LinkFixture : public ::testing::Test {
 protected:
  LinkFixture() {
    host_.Token = kToken;
    host_.ID = kDevice;
    host_.Name = "书房电脑";
    host_.Online = [this](bool on) { (void)online_.TrySend(on); };
    host_.Snapshot = [this] {
      base::MutexLock lock(mu_);
      return events_;
    };
    host_.Revoke = [this](const std::string& login) {
      base::MutexLock lock(mu_);
      revoked_.push_back(login);
    };
    host_.Dispatch = [](const base::Context&, const std::string&, const std::string&,
                        const base::json::Object&) -> base::Result<base::json::Value> { return base::json::Value(); };
    // Limits are kept short so that failures show within a test. The 20 ms reconnect pause lets a
    // dropped link come back quickly, while the 10 s heartbeat is longer than the 5 s default
    // waits below.
    opts_.timing.handshake = std::chrono::milliseconds(3000);
    opts_.timing.read = std::chrono::milliseconds(5000);
    opts_.timing.write = std::chrono::milliseconds(1000);
    opts_.timing.verify = std::chrono::milliseconds(300);
    opts_.timing.reconnect = std::chrono::milliseconds(20);
    opts_.timing.heartbeat = std::chrono::milliseconds(10000);
    opts_.on_link = [this](const std::shared_ptr<Link>& l) { (void)links_.TrySend(l); };
  }

  // The host's callbacks capture this, so the runner must have ended before any member, or a
  // derived fixture's member, is destroyed.
  void TearDown() override { Stop(); }

  // Runs the host against peer_ (or the given address); ends an earlier run first.
  void Start(const std::string& server = "") {
    // The running thread reads run_ and opts_, so it has to be joined before run_ and done_ are
    // replaced.
    Stop();
    host_.Server = server.empty() ? peer_->origin() : server;
    run_ = base::WithCancel(base::Context::Background());
    done_ = std::make_shared<base::Event>();
    {
      // Cleared so that Result cannot hand out the status of an earlier run.
      base::MutexLock lock(mu_);
      result_.reset();
    }
    runner_ = std::jthread([this, done = done_] {
      base::Status st = host_.RunForTesting(run_.ctx, opts_);
      {
        base::MutexLock lock(mu_);
        result_ = st;
      }
      // Set only after result_ is stored: whoever wakes in Result then finds the status there.
      done->Set();
    });
  }

  void Stop() {
    // Cancel comes before join, since the runner returns only when RunForTesting does. The queues
    // are emptied after the join, when this run's thread can add nothing more, so the next run
    // starts without stale reports.
    run_.cancel();
    if (runner_.joinable()) runner_.join();
    while (links_.TryRecv()) {
    }
    while (online_.TryRecv()) {
    }
  }

  // The next Online report; nothing at the timeout.
  std::optional<bool> NextOnline(std::chrono::milliseconds timeout = 5s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    auto r = online_.Recv(ctx);
    cancel();
    if (!r.ok() || !r->has_value()) return std::nullopt;
    return **r;
  }

  // Run's result once it returned; nothing at the timeout.
  std::optional<base::Status> Result(std::chrono::milliseconds timeout = 5s) {
    // done_ is null until the first Start, which counts as no result.
    if (!done_ || !done_->WaitUntil(std::chrono::steady_clock::now() + timeout)) return std::nullopt;
    base::MutexLock lock(mu_);
    return result_;
  }

  std::shared_ptr<Link> NextLink(std::chrono::milliseconds timeout = 5s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    auto r = links_.Recv(ctx);
    cancel();
    if (!r.ok() || !r->has_value()) return nullptr;
    return std::move(**r);
  }

  // Accepts the next connection and makes it ready; null when that failed.
  std::shared_ptr<PeerSession> AcceptReady(bool trickle = false, bool delta = false) {
    // Takes the oldest unread Online report. After a dropped link, a test must first read the
    // pending false with NextOnline, or this returns null although the new session became ready.
    auto s = peer_->Accept();
    if (!s) return nullptr;
    s->Send(Ready(kDevice, trickle, delta));
    auto on = NextOnline();
    if (!on || !*on) return nullptr;
    return s;
  }

  void SetEvents(std::vector<overview::Event> events) {
    base::MutexLock lock(mu_);
    events_ = std::move(events);
  }
  std::vector<std::string> Revoked() {
    base::MutexLock lock(mu_);
    return revoked_;
  }

  std::unique_ptr<ControlPeer> peer_ = std::make_unique<ControlPeer>();
  Host host_;
  Host::RunOptions opts_;
  base::Mutex mu_;
  std::vector<overview::Event> events_ ZARN_GUARDED_BY(mu_);
  std::vector<std::string> revoked_ ZARN_GUARDED_BY(mu_);
  std::optional<base::Status> result_ ZARN_GUARDED_BY(mu_);
  base::Channel<bool> online_{4096};
  base::Channel<std::shared_ptr<Link>> links_{4096};
  std::shared_ptr<base::Event> done_;
  // Starts with a live context so that the Stop inside the first Start has something to cancel.
  base::ContextAndCancel run_ = base::WithCancel(base::Context::Background());
  // Declared last, hence destroyed first: its destructor joins the thread while the members that
  // thread uses still exist.
  std::jthread runner_;
};

}  // namespace zarn::transport::testing
