// What every client connection of core/net shares: extra headers, the
// caller's own TCP dial step, the trusted roots and the proxy settings.
//
//   net::DialFunc dial = [](const base::Context& ctx, const std::string& host, uint16_t port)
//       -> base::Result<net::NativeSocket> { ... return fd; };   // a connected TCP socket
//
// A DialFunc runs on the caller's thread, must return once ctx ends, and
// hands over ownership of the descriptor it returns. When one is given, no
// proxy is used and no name is looked up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/context.h"
#include "core/net/proxy.h"

namespace zarn::net {

struct Header {
  std::string name;
  std::string value;
};

// A socket descriptor (Linux) or SOCKET (Windows).
using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

using DialFunc = std::function<base::Result<NativeSocket>(const base::Context& ctx, const std::string& host,
                                                 uint16_t port)>;

// How to reach a server. TLS (for wss and https) always verifies the chain,
// the host name (or IP address) and sends SNI for names.
struct ConnectOptions {
  // Take the proxy from the environment (ProxyEnv::FromEnvironment at each dial).
  bool use_env_proxy = true;
  // Proxy settings to use instead of the environment's.
  std::optional<ProxyEnv> proxy_env;
  // PEM text of the only roots to trust, instead of the system's (tests).
  std::optional<std::string> root_pem;
  // The caller's TCP dial step, used instead of name lookup and connect.
  DialFunc dial;
  // Limits of the dial's own phases, each within the overall deadline; zero:
  // none. The connection phase covers name lookup, TCP connect (or the
  // caller's dial step) and the proxy tunnel; the TLS phase the handshake.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds tls_timeout{0};
};

}  // namespace zarn::net
