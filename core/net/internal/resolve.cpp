#include "core/net/internal/resolve.h"

#include <boost/asio/ip/address.hpp>
#include <memory>

#include "core/base/chan.h"
#include "core/net/errors.h"
#include "core/net/internal/io_thread.h"

namespace zarn::net::internal {
namespace {

using tcp = asio::ip::tcp;

struct Lookup {
  explicit Lookup(asio::io_context& io) : resolver(io) {}
  tcp::resolver resolver;
  Completion completion;
  std::vector<tcp::endpoint> endpoints;
};

IoThread& ResolverThread() {
  static IoThread thread;  // lookups may outlast their callers
  return thread;
}

}  // namespace

base::Result<std::vector<tcp::endpoint>> Resolve(const base::Context& ctx, base::TimePoint deadline,
                                                 const std::string& host, uint16_t port) {
  error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};

  IoThread& io = ResolverThread();
  // Shared with the handler, which may run after this call returned.
  auto lookup = std::make_shared<Lookup>(io.context());
  io.Post([lookup, host, port] {
    lookup->resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        [lookup](const error_code& e, const tcp::resolver::results_type& results) {
          for (const auto& r : results) lookup->endpoints.push_back(r.endpoint());
          lookup->completion.Finish(e);
        });
  });
  // No waiting for the handler after an end: a lookup already inside the
  // system resolver cannot be interrupted, and it owns all it uses.
  base::EventCase done(lookup->completion.done);
  int r = base::Select(ctx, {&done}, deadline);
  if (r < 0) io.Post([lookup] { lookup->resolver.cancel(); });
  if (r == -1) return *ctx.Err();
  if (r == -2) return base::Error(kErrTimeout);
  if (lookup->completion.ec || lookup->endpoints.empty()) {
    std::string why = lookup->completion.ec ? lookup->completion.ec.message() : "no address";
    return base::Wrap(kErrDial, base::Error("无法解析主机名 " + host + "（" + why + "）"), "：");
  }
  return std::move(lookup->endpoints);
}

}  // namespace zarn::net::internal
