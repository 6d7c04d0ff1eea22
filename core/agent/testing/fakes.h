// Fakes for the agent's tests: a session engine, a remote link runner and a
// preview manager, each recording what reached it.
//
// Thread-safe: every fake guards its record with its own lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/agent/agent.h"
#include "core/agent/previews.h"
#include "core/agent/session_engine.h"
#include "core/base/event.h"
#include "core/base/json.h"

namespace zarn::agent::testing {

struct EngineCall {
  std::string op;
  boost::json::object params;
};

// Answers "status" with a status object and every other op with {"op": op};
// an op named in `hold` waits until Release (or its context ends).
class FakeEngine final : public SessionEngine {
 public:
  base::Result<boost::json::value> Call(const base::Context& ctx, std::string_view op,
                                        const boost::json::object& params) override {
    bool held = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(EngineCall{std::string(op), params});
      held = hold_.count(std::string(op)) != 0;
      ++inFlight_;
    }
    struct done {
      FakeEngine* e;
      ~done() {
        std::lock_guard<std::mutex> lock(e->mu_);
        --e->inFlight_;
      }
    } leave{this};
    if (held) {
      entered_.Set();
      while (!release_.IsSet() && (stubborn_ || !ctx.Ended())) {
        base::Waiter w;
        ctx.Done().waiters().Add(&w);
        release_.waiters().Add(&w);
        if (!release_.IsSet() && (stubborn_ || !ctx.Ended())) w.WaitUntil(base::TimePoint::max());
        ctx.Done().waiters().Remove(&w);
        release_.waiters().Remove(&w);
      }
      if (!release_.IsSet()) return *ctx.Err();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto r = replies_.find(std::string(op)); r != replies_.end()) return r->second;
    }
    if (op == "status") {
      return boost::json::value(boost::json::object{
          {"installed", true}, {"ready", true}, {"path", "/opt/codex/codex"}, {"instanceId", "inst-1"}});
    }
    return boost::json::value(boost::json::object{{"op", op}});
  }
  boost::json::array Active() override {
    std::lock_guard<std::mutex> lock(mu_);
    return active_;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    inFlightAtClose_ = inFlight_;
    closedEvent_.Set();
  }
  boost::json::object CheckCodex(const base::Context&) override { return {{"issue", "ok"}}; }
  base::Status ConfigureCodex(const base::Context&, const std::string&, const std::string&,
                              const session::Commit& commit) override {
    return commit ? commit() : base::Ok();
  }
  std::string DesktopState() override { return "off"; }
  bool DesktopBusy() override { return desktopBusy_.load(); }
  bool IfIdleForUpdate(const base::Context& ctx, const session::Proceed& proceed) override {
    if (!idle_.load() || ctx.Ended()) return false;
    return proceed();
  }

  // Test side.
  void Hold(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_.insert(op);
  }
  base::Event& entered() { return entered_; }
  void Release() { release_.Set(); }
  std::vector<EngineCall> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  bool saw(const std::string& op) {
    for (const auto& c : calls()) {
      if (c.op == op) return true;
    }
    return false;
  }
  // The reply of every later call of op.
  void SetReply(const std::string& op, boost::json::value v) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[op] = std::move(v);
  }
  void SetActive(boost::json::array a) {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = std::move(a);
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  int inFlightAtClose() {
    std::lock_guard<std::mutex> lock(mu_);
    return inFlightAtClose_;
  }
  // Held calls wait for Release even after their context ended.
  void Stubborn() { stubborn_ = true; }
  base::Event& closedEvent() { return closedEvent_; }
  std::atomic<bool> idle_{true};
  std::atomic<bool> desktopBusy_{false};

 private:
  std::mutex mu_;
  std::vector<EngineCall> calls_;
  std::set<std::string> hold_;
  std::map<std::string, boost::json::value> replies_;
  boost::json::array active_;
  base::Event entered_;
  base::Event release_;
  base::Event closedEvent_;
  std::atomic<bool> stubborn_{false};
  int inFlight_ = 0;
  bool closed_ = false;
  int inFlightAtClose_ = -1;
};

// Keep-awake and power for the monitor: records each request; refuses
// while refuse_ is set.
class FakePower {
 public:
  std::function<base::Status(bool, const std::string&)> wake() {
    return [this](bool on, const std::string&) -> base::Status {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(on);
      if (refuse_) return base::Error("refused");
      held_ = on;
      return base::Ok();
    };
  }
  std::function<bool()> mains() {
    return [this] { return mains_.load(); };
  }
  bool held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }
  std::vector<bool> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void refuse(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_ = on;
  }
  std::atomic<bool> mains_{true};

 private:
  std::mutex mu_;
  std::vector<bool> requests_;
  bool held_ = false;
  bool refuse_ = false;
};

// Runs no network: keeps a copy of every host it is given (so that a test
// may still call into one whose link has ended) and blocks until the
// link's context ends.
class FakeLink {
 public:
  LinkRunner runner() {
    return [this](const base::Context& ctx, transport::Host& host) -> base::Status {
      size_t mine = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        hosts_.push_back(std::make_shared<transport::Host>(host));
        live_.push_back(true);
        mine = hosts_.size() - 1;
        started_.Notify();
      }
      ctx.Done().Wait();
      {
        std::lock_guard<std::mutex> lock(mu_);
        live_[mine] = false;
      }
      return *ctx.Err();
    };
  }
  // The newest host whose link still runs (waits for it under a bound).
  transport::Host* latest() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!hosts_.empty() && live_.back()) return hosts_.back().get();
      }
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
      (void)started_.Wait(ctx);
    }
    return nullptr;
  }
  size_t launches() {
    std::lock_guard<std::mutex> lock(mu_);
    return hosts_.size();
  }
  // Whether n links have been launched (waits for them under a bound):
  // a relaunch runs on the link's own task.
  bool waitLaunches(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (launches() >= n) return true;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
      (void)started_.Wait(ctx);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<transport::Host>> hosts_;
  std::vector<bool> live_;
  base::Signal started_;
};

class FakePreviews final : public PreviewManager {
 public:
  base::Result<boost::json::value> Call(const base::Context&, const std::string& op, const boost::json::object&,
                                        const std::string& login, const std::string&, const std::string&,
                                        const std::string&, bool allowed) override {
    note("call:" + op);
    return boost::json::value(boost::json::object{{"op", op}, {"allowed", allowed}});
  }
  base::Result<boost::json::array> LocalSites(const base::Context&, const std::string& cwd,
                                              const std::vector<std::string>&) override {
    note("localSites");
    return boost::json::array{};
  }
  boost::json::array Inventory(const std::string&, const Projects& projects) override {
    note("inventory");
    boost::json::array folders;
    for (const auto& [cwd, name] : projects) folders.push_back(boost::json::string(cwd));
    return folders;
  }
  base::Result<boost::json::object> StopSelected(const base::Context&, const std::string&, const Projects&,
                                                 const boost::json::object&) override {
    note("stopSelected");
    return boost::json::object{{"items", boost::json::array{}}};
  }
  bool EndVisit(const std::string&, const boost::json::array*) override {
    note("endVisit");
    return true;
  }
  void StopAll(const std::string& login) override {
    // A held stop stands for one that waits on the network.
    if (holdStops_.load()) (void)stopsReleased_.Wait(base::Context::Background());
    note("stopAll:" + login);
  }
  int64_t Count() override { return count_.load(); }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  bool saw(const std::string& what) {
    for (const auto& l : log()) {
      if (l == what) return true;
    }
    return false;
  }
  std::atomic<int64_t> count_{0};
  std::atomic<bool> holdStops_{false};
  base::Signal stopsReleased_;

 private:
  void note(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace zarn::agent::testing
