// Runs the Node fake control service (tests/fakes/control-service) for the
// integration tests and drives it through its HTTP test API. Only for tests.
//
//   ControlService svc({R"({"trickle":true})"});
//   host.Server = svc.origin();
//   auto hb = svc.List("heartbeats", "min=2&wait=3000");
//
// Thread-compatible. A failed start leaves ok() false.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/net/http_client.h"
#include "core/net/testing/certs.h"
#include "core/sys/process.h"
#include "tests/support/test_support.h"

namespace zarn::transport::testing {

struct ControlServiceOptions {
  std::string config = "{}";  // the fake's initial configuration, JSON
  std::optional<net::testing::KeyPair> tls;
};

class ControlService {
 public:
  using Options = ControlServiceOptions;

  explicit ControlService(const Options& opts) {
    sys::ProcessSpec spec;
    spec.path = ZARN_NODE;
    spec.argv = {"node", ZARN_CONTROL_SERVICE, "--port", "0", "--stdin-lifetime", "--config", opts.config};
    tls_ = opts.tls.has_value();
    if (tls_) {
      zarn::testing::WriteFile(dir_.Sub("cert.pem"), opts.tls->cert_pem);
      zarn::testing::WriteFile(dir_.Sub("key.pem"), opts.tls->key_pem);
      spec.argv.insert(spec.argv.end(), {"--cert", dir_.Sub("cert.pem"), "--key", dir_.Sub("key.pem")});
    }
    spec.env = sys::CurrentEnvironment();
    auto p = sys::Process::Start(spec);
    if (!p.ok()) return;
    process_ = std::move(*p);
    stdin_ = process_->TakeStdin();
    sys::Fd out = process_->TakeStdout();
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
    }
    auto hello = base::json::ParseObject(line.substr(0, line.find('\n')));
    if (!hello.ok()) return;
    port_ = static_cast<uint16_t>(base::json::number(&*hello, "port"));
    control_ = static_cast<uint16_t>(base::json::number(&*hello, "control"));
  }

  bool ok() const { return port_ != 0 && control_ != 0; }
  uint16_t port() const { return port_; }
  // The test API's port; it also serves the test page relay "/test/client".
  uint16_t control() const { return control_; }
  std::string origin() const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
  }

  // The JSON answer of the test API; null on any failure.
  boost::json::value Call(const std::string& method, const std::string& path,
                          const boost::json::value& body = nullptr) {
    net::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(control_) + path;
    if (!body.is_null()) {
      req.body = base::json::Write(body);
      req.headers.push_back({"Content-Type", "application/json"});
    }
    net::HttpOptions opts;
    opts.use_env_proxy = false;
    opts.timeout = std::chrono::seconds(20);
    auto res = net::Fetch(base::Context::Background(), req, opts);
    if (!res.ok()) return nullptr;
    auto v = base::json::Parse(res->body);
    return v.ok() ? *v : nullptr;
  }
  boost::json::value Get(const std::string& path) { return Call("GET", path); }
  boost::json::value Post(const std::string& path, const boost::json::value& body = boost::json::object{}) {
    return Call("POST", path, body);
  }

  // One of the recorded lists ("connections", "frames", "heartbeats", "refusals").
  boost::json::array List(const std::string& kind, const std::string& query = "") {
    auto v = Get("/test/" + kind + (query.empty() ? "" : "?" + query));
    const auto& a = base::json::list(&v, kind);
    return a;
  }

  void Configure(const boost::json::object& patch) { Post("/test/config", patch); }

 private:
  zarn::testing::TempDir dir_;
  std::unique_ptr<sys::Process> process_;
  sys::Fd stdin_;  // held open: the fake ends when it closes
  bool tls_ = false;
  uint16_t port_ = 0;
  uint16_t control_ = 0;
};

}  // namespace zarn::transport::testing
