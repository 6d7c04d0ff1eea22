// Proxy selection from the environment, with the rules of Go's standard
// HTTP client (net/http ProxyFromEnvironment and x/net/http/httpproxy):
// HTTPS_PROXY/https_proxy for https and wss targets, HTTP_PROXY/http_proxy
// for http and ws, NO_PROXY/no_proxy as the exceptions; the upper-case name
// is read first and wins unless it is empty. A loopback target ("localhost",
// 127.0.0.0/8, ::1) never goes through a proxy.
//
//   auto proxy = net::ProxyFor(net::ProxyEnv::FromEnvironment(), "wss", "example.com", 443);
//   if (!proxy.ok()) ...          // HTTP_PROXY refused in a CGI environment
//   if (*proxy) dial (*proxy)->host, (*proxy)->port and tunnel with CONNECT
//
// NO_PROXY is a comma-separated list: "*" disables every proxy; an IP
// address ("1.2.3.4", "::1") or one with a port ("1.2.3.4:80",
// "[::1]:80"); a CIDR range ("10.0.0.0/8", "fd00::/8"); a domain name
// ("example.com" matches it and its subdomains, ".example.com" and
// "*.example.com" subdomains only), optionally with a port. Names are
// compared without regard to case; IP targets are matched only by IP and
// CIDR entries. Malformed entries are ignored.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::net {

struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  // REQUEST_METHOD is set: the process may be a CGI handler, whose
  // HTTP_PROXY can come from a client's "Proxy:" header.
  bool cgi = false;

  static ProxyEnv FromEnvironment();
};

struct ProxyUrl {
  std::string scheme;  // lower case: "http", "https", "socks5", ...
  std::string host;    // an IPv6 address without brackets
  uint16_t port = 0;   // the scheme's default when the value gave none
  // Set when the value had user information (then the tunnel request carries
  // Proxy-Authorization: Basic); decoded.
  std::optional<std::string> user;
  std::string password;
};

// The proxy for a target, or none. target_scheme is "http", "https", "ws" or
// "wss" (compared without regard to case; any other has no proxy). A value
// without a scheme or host ("proxy:3128") means "http://" + value; a value
// that does not parse at all means no proxy, as in Go. The only error is
// an HTTP proxy in a CGI environment.
base::Result<std::optional<ProxyUrl>> ProxyFor(const ProxyEnv& env, std::string_view target_scheme,
                                               std::string_view host, uint16_t port);

// Whether NO_PROXY's rules (and the loopback rule) send host:port direct.
bool BypassProxy(std::string_view no_proxy, std::string_view host, uint16_t port);

}  // namespace zarn::net
