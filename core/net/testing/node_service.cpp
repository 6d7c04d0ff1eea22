#include "core/net/testing/node_service.h"

#include <poll.h>
#include <unistd.h>

#include "core/base/json.h"
#include "core/net/http_client.h"

namespace zarn::net::testing {

NodeService::NodeService(const std::string& script, const std::vector<std::string>& args) {
  sys::ProcessSpec spec;
  spec.path = ZARN_NODE;
  spec.argv = {"node", script};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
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
  if (hello.ok()) hello_ = std::move(*hello);
}

uint16_t NodeService::Port(const boost::json::object& o, const char* key) {
  return static_cast<uint16_t>(base::json::number(&o, key));
}

boost::json::value NodeService::Call(uint16_t port, const std::string& method, const std::string& path,
                                     const boost::json::value& body, std::chrono::seconds timeout) {
  HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (!body.is_null()) {
    req.body = base::json::Write(body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  HttpOptions opts;
  opts.use_env_proxy = false;
  opts.timeout = timeout;
  auto res = Fetch(base::Context::Background(), req, opts);
  if (!res.ok()) return nullptr;
  auto v = base::json::Parse(res->body);
  return v.ok() ? *v : nullptr;
}

}  // namespace zarn::net::testing
