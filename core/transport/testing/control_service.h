// Runs the Node fake control service (tests/fakes/control-service) for the
// integration tests and drives it through its HTTP test API. Only for tests.
//
//   ControlService svc({R"({"trickle":true})"});
//   host.Server = svc.origin();
//   auto hb = svc.List("heartbeats", "min=2&wait=3000");
//
// Thread-compatible. A failed start leaves ok() false.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/net/testing/certs.h"
#include "core/net/testing/node_service.h"
#include "tests/support/test_support.h"

namespace zarn::transport::testing {

struct ControlServiceOptions {
  std::string config = "{}";  // the fake's initial configuration, JSON
  std::optional<net::testing::KeyPair> tls;
};

class ControlService {
 public:
  using Options = ControlServiceOptions;

  explicit ControlService(const Options& opts) : dir_(), service_(ZARN_CONTROL_SERVICE, args(opts, dir_)) {
    tls_ = opts.tls.has_value();
    port_ = net::testing::NodeService::Port(service_.hello(), "port");
    control_ = net::testing::NodeService::Port(service_.hello(), "control");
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
    return net::testing::NodeService::Call(control_, method, path, body);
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
  static std::vector<std::string> args(const Options& opts, zarn::testing::TempDir& dir) {
    std::vector<std::string> a{"--port", "0", "--stdin-lifetime", "--config", opts.config};
    if (opts.tls) {
      zarn::testing::WriteFile(dir.Sub("cert.pem"), opts.tls->cert_pem);
      zarn::testing::WriteFile(dir.Sub("key.pem"), opts.tls->key_pem);
      a.insert(a.end(), {"--cert", dir.Sub("cert.pem"), "--key", dir.Sub("key.pem")});
    }
    return a;
  }

  zarn::testing::TempDir dir_;
  net::testing::NodeService service_;
  bool tls_ = false;
  uint16_t port_ = 0;
  uint16_t control_ = 0;
};

}  // namespace zarn::transport::testing
