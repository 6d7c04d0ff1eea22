// The remote link end to end, for tests and the benchmark: the Node fake
// control service, a Host answering through it with a test dispatcher, and
// headless Chromium as the remote client (remote_client.mjs). Also coturn
// on loopback for the relay case. Only for tests.
//
//   ControlService svc(R"({"trickle":true,"logins":{"alice@example.com":true}})");
//   RemoteHost host(svc);              // runs Host until destroyed
//   RemoteClient page;
//   auto connected = page.Do({{"cmd", "connect"}, ...}, "connected");
//
// Thread-compatible, except where a member says otherwise.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/rtc/testing/child_process.h"
#include "core/rtc/testing/turn_server.h"
#include "core/transport/answer.h"
#include "core/transport/host.h"
#include "core/transport/link.h"
#include "tests/support/test_support.h"

namespace zarn::e2e {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using rtc::testing::ChildProcess;
using namespace std::chrono_literals;

inline const std::string kDevice = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kLogin = "alice@example.com";

inline bool Str(const bj::object& o, const char* key, std::string* out) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return false;
  *out = std::string(v->as_string());
  return true;
}
inline std::string Str(const bj::object& o, const char* key) {
  std::string s;
  Str(o, key, &s);
  return s;
}

// A child that speaks one JSON object per line; events the caller did not
// wait for yet stay queued, in order.
class JsonChild {
 public:
  explicit JsonChild(const std::vector<std::string>& argv) : child_(argv, /*quiet_stderr=*/true) {
    child_.set_grace(10s);
  }
  bool Send(const bj::object& o) { return child_.WriteLine(bj::serialize(o)); }

  // The first event of this type; an "error" event ends the wait too.
  std::optional<bj::object> WaitFor(const std::string& type, Clock::duration limit = 30s) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (Str(*it, "type") == type) {
        bj::object out = std::move(*it);
        backlog_.erase(it);
        return out;
      }
    }
    auto deadline = Clock::now() + limit;
    while (auto line = child_.ReadLine(deadline)) {
      boost::system::error_code ec;
      bj::value v = bj::parse(*line, ec);
      if (ec || !v.is_object()) continue;
      if (Str(v.as_object(), "type") == type) return v.as_object();
      if (Str(v.as_object(), "type") == "error") {
        last_error_ = Str(v.as_object(), "message");
        return std::nullopt;
      }
      backlog_.push_back(std::move(v.as_object()));
    }
    return std::nullopt;
  }
  // Sends a command and waits for its result.
  std::optional<bj::object> Do(const bj::object& cmd, const std::string& reply, Clock::duration limit = 60s) {
    if (!Send(cmd)) return std::nullopt;
    return WaitFor(reply, limit);
  }
  const std::string& last_error() const { return last_error_; }

 private:
  ChildProcess child_;
  std::deque<bj::object> backlog_;
  std::string last_error_;
};

// node tests/fakes/control-service/server.mjs for the life of the object.
class ControlService {
 public:
  // script: the service's server.mjs (another copy of it for experiments).
  explicit ControlService(const std::string& config, const std::string& script = ZARN_CONTROL_SERVICE)
      : child_({ZARN_NODE, script, "--port", "0", "--stdin-lifetime", "--config", config}, /*quiet_stderr=*/true) {
    if (auto line = child_.ReadLine(Clock::now() + 20s)) {
      boost::system::error_code ec;
      bj::value v = bj::parse(*line, ec);
      if (!ec && v.is_object()) {
        port_ = v.as_object()["port"].to_number<int>();
        control_ = v.as_object()["control"].to_number<int>();
      }
    }
  }
  bool ok() const { return port_ > 0 && control_ > 0; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string control(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(control_) + path; }
  std::string relay() const { return "ws://127.0.0.1:" + std::to_string(control_) + "/test/client"; }

 private:
  ChildProcess child_;
  int port_ = 0;
  int control_ = 0;
};

// The test dispatcher: "status" (small), "echo" (the parameters back),
// "attachment" {"bytes": n} (a blob of n letters), "thread" {"hold": true}
// (a read that waits until its context ends).
struct Dispatcher {
  static std::string Blob(size_t n) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
  }
  // What the host sends back for attachment {"bytes": n}.
  static std::string Reply(size_t n) {
    return R"({"data":{"blob":")" + Blob(n) + R"("}})";
  }

  base::Result<base::json::Value> operator()(const base::Context& ctx, const std::string& login,
                                             const std::string& op, const base::json::Object& params) {
    if (op == "status") return base::json::Value(base::json::Object{{"ready", true}, {"login", login}});
    if (op == "echo") return base::json::Value(params);
    if (op == "attachment") {
      const auto* n = params.if_contains("bytes");
      size_t bytes = n && n->is_int64() ? static_cast<size_t>(n->as_int64()) : 0;
      return base::json::Value(base::json::Object{{"blob", Blob(bytes)}});
    }
    if (op == "thread" && params.contains("hold")) {
      (void)held->TrySend(true);
      ctx.Done().Wait();
      (void)released->TrySend(true);
      return base::Error("已取消");
    }
    return base::Error("未知操作");
  }

  std::shared_ptr<base::Channel<bool>> held = std::make_shared<base::Channel<bool>>(16);
  std::shared_ptr<base::Channel<bool>> released = std::make_shared<base::Channel<bool>>(16);
};

// A Host of the test device against the fake service, run until destroyed.
// Its Connections and Disconnected reports are kept. Thread-safe.
class RemoteHost {
 public:
  explicit RemoteHost(const ControlService& svc, transport::AnswerOptions options = {}) {
    options.loopback_for_testing = true;
    host_.Server = svc.origin();
    host_.Token = "token-1";
    host_.ID = kDevice;
    host_.Name = "书房电脑";
    host_.Dispatch = dispatcher;
    host_.Snapshot = [] { return std::vector<overview::Event>{}; };
    host_.Online = [this](bool on) { (void)online_.TrySend(on); };
    host_.Connections = [this](int64_t n) { Record(n > 0 ? "+1" : "-1"); };
    host_.Disconnected = [this](const std::string& login) { Record("gone:" + login); };
    opts_.answerer = transport::AnswererForTesting(options);
    opts_.on_link = [this](const std::shared_ptr<transport::Link>& l) {
      base::MutexLock lock(mu_);
      link_ = l;
    };
    runner_ = std::jthread([this] { (void)host_.RunForTesting(run_.ctx, opts_); });
  }
  ~RemoteHost() {
    run_.cancel();
    runner_.join();
  }

  bool WaitOnline(Clock::duration limit = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto r = online_.Recv(ctx);
    cancel();
    return r.ok() && r->has_value() && **r;
  }
  std::vector<std::string> Log() {
    base::MutexLock lock(mu_);
    return log_;
  }
  bool WaitLog(size_t n, Clock::duration limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (Log().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::shared_ptr<transport::Link> Link() {
    base::MutexLock lock(mu_);
    return link_.lock();
  }
  size_t Peers() {
    base::MutexLock lock(mu_);
    auto l = link_.lock();
    return l ? l->peers().size() : 0;
  }

  Dispatcher dispatcher;

 private:
  void Record(std::string s) {
    base::MutexLock lock(mu_);
    log_.push_back(std::move(s));
  }

  transport::Host host_;
  transport::Host::RunOptions opts_;
  base::ContextAndCancel run_ = base::WithCancel(base::Context::Background());
  base::Channel<bool> online_{64};
  base::Mutex mu_;
  std::vector<std::string> log_ ZARN_GUARDED_BY(mu_);
  std::weak_ptr<transport::Link> link_ ZARN_GUARDED_BY(mu_);
  std::jthread runner_;
};

// Headless Chromium with remote_page.js.
class RemoteClient : public JsonChild {
 public:
  RemoteClient() : JsonChild({ZARN_NODE, ZARN_REMOTE_CLIENT}) { ready_ = WaitFor("ready", 60s).has_value(); }
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

inline std::string Config(bool trickle) {
  return bj::serialize(bj::object{{"trickle", trickle}, {"logins", bj::object{{kLogin, true}}}, {"leaseMs", 1000}});
}

inline bj::object Connect(const ControlService& svc, bool trickle, bj::array ice = {}, bool relay_only = false) {
  return {{"cmd", "connect"}, {"control", svc.relay()}, {"login", kLogin}, {"trickle", trickle},
          {"iceServers", std::move(ice)}, {"relayOnly", relay_only}};
}

inline bj::object Call(const std::string& op, bj::object params = {}, bj::object opts = {}) {
  return {{"cmd", "call"}, {"op", op}, {"params", std::move(params)}, {"opts", std::move(opts)}};
}

inline bool BrowserAvailable() { return ::access("/usr/bin/chromium", X_OK) == 0; }
using rtc::testing::TurnServer;

}  // namespace zarn::e2e
