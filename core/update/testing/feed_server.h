// Runs the Node release feed (tests/fakes/update-feed) for the integration
// tests: HTTPS listeners with certificates the test minted, declarations
// signed with the feed's own key, scripted package faults, a recording
// proxy. Only for tests.
//
//   FeedServer feed({{"good", ca.Issue({"localhost"}, {"127.0.0.1"})}});
//   feed.Route({{"path", "/pkg"}, {"kind", "bytes"}, {"size", 4096}});
//   feed.Route({{"path", "/feed.json"}, {"kind", "feed"}, {"package", "/pkg"}});
//   cfg.Source = feed.Url("good", "/feed.json"); cfg.PublicKey = feed.publicKey();
//
// Thread-compatible. A failed start leaves ok() false.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/net/testing/certs.h"
#include "core/net/testing/node_service.h"
#include "tests/support/test_support.h"

namespace zarn::update::testing {

struct Listener {
  std::string name;
  net::testing::KeyPair pair;
  bool tls11 = false;  // offers TLS 1.1 only
  std::string host = "127.0.0.1";
};

class FeedServer {
 public:
  explicit FeedServer(const std::vector<Listener>& listeners)
      : dir_(), service_(ZARN_UPDATE_FEED, {"--config", config(listeners, dir_)}) {
    const auto& hello = service_.hello();
    if (const auto* ports = base::json::object(&hello, "ports")) {
      for (const auto& kv : *ports) ports_[std::string(kv.key())] = static_cast<uint16_t>(base::json::number(&kv.value()));
    }
    control_ = net::testing::NodeService::Port(hello, "control");
    proxy_ = net::testing::NodeService::Port(hello, "proxy");
    public_key_ = base::json::str(&hello, "publicKey");
  }

  bool ok() const { return control_ != 0 && public_key_.size() == 44; }
  uint16_t port(const std::string& listener) const { return ports_.at(listener); }
  uint16_t proxyPort() const { return proxy_; }
  const std::string& publicKey() const { return public_key_; }
  std::string Url(const std::string& listener, const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port(listener)) + path;
  }

  // Defines or replaces a route; the answer carries a package's "sha256".
  boost::json::value Route(const boost::json::object& route) { return Call("POST", "/routes", route); }
  void Release(const std::string& path) { Call("POST", "/release?path=" + path); }
  // Events of a kind ("request", "held", "cut", "sent", "closed") for a
  // path, waiting up to wait_ms for the first one after index since.
  boost::json::array Events(const std::string& kind, const std::string& path, int since = 0, int wait_ms = 0) {
    auto v = Call("GET", "/log?since=" + std::to_string(since) + "&kind=" + kind + "&path=" + path +
                             "&wait=" + std::to_string(wait_ms));
    return base::json::list(&v, "events");
  }
  bool WaitFor(const std::string& kind, const std::string& path, int wait_ms = 20000) {
    return !Events(kind, path, 0, wait_ms).empty();
  }
  std::vector<std::string> ProxyConnects() {
    auto v = Call("GET", "/proxy");
    std::vector<std::string> out;
    for (const auto& c : base::json::list(&v, "connects")) out.push_back(base::json::str(&c));
    return out;
  }

 private:
  static std::string config(const std::vector<Listener>& listeners, zarn::testing::TempDir& dir) {
    boost::json::array ls;
    for (const Listener& l : listeners) {
      const std::string cert = dir.Sub(l.name + ".pem"), key = dir.Sub(l.name + ".key");
      zarn::testing::WriteFile(cert, l.pair.cert_pem);
      zarn::testing::WriteFile(key, l.pair.key_pem);
      ls.push_back(boost::json::object{{"name", l.name}, {"cert", cert}, {"key", key}, {"tls11", l.tls11},
                                       {"host", l.host}});
    }
    return base::json::Write(boost::json::object{{"listeners", ls}});
  }

  boost::json::value Call(const std::string& method, const std::string& path,
                          const boost::json::value& body = nullptr) {
    return net::testing::NodeService::Call(control_, method, path, body, std::chrono::seconds(60));
  }

  zarn::testing::TempDir dir_;
  net::testing::NodeService service_;
  std::map<std::string, uint16_t> ports_;
  uint16_t control_ = 0;
  uint16_t proxy_ = 0;
  std::string public_key_;
};

}  // namespace zarn::update::testing
