// A Node test server started for a test: `node script args...`, whose first
// output line is a JSON hello naming its ports, and which ends when its
// standard input closes. Only for tests.
//
//   NodeService svc(ZARN_CONTROL_SERVICE, {"--port", "0", "--stdin-lifetime"});
//   uint16_t control = NodeService::Port(svc.hello(), "control");
//   auto v = NodeService::Call(control, "GET", "/test/heartbeats");
//
// Thread-compatible. A failed start leaves hello() empty.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/process.h"

namespace zarn::net::testing {

class NodeService {
 public:
  NodeService(const std::string& script, const std::vector<std::string>& args);

  const boost::json::object& hello() const { return hello_; }
  static uint16_t Port(const boost::json::object& o, const char* key);

  // The JSON answer of a test API on 127.0.0.1; null on any failure.
  static boost::json::value Call(uint16_t port, const std::string& method, const std::string& path,
                                 const boost::json::value& body = nullptr,
                                 std::chrono::seconds timeout = std::chrono::seconds(20));

 private:
  std::unique_ptr<sys::Process> process_;
  sys::Fd stdin_;  // held open: the server ends when it closes
  boost::json::object hello_;
};

}  // namespace zarn::net::testing
