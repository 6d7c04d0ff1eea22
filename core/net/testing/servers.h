// Loopback peers for the network tests: a Beast WebSocket server (plain or
// TLS) whose behaviour is chosen by the request path, and an HTTP CONNECT
// proxy that tunnels every request to one loopback port. Only for tests.
//
// Paths of WsServer: "/echo" (and any other) echoes each message with its
// kind; "/silent" reads and never answers; "/big/N" first sends a text
// message of N bytes, then echoes; "/deaf" never reads; "/close" sends a close frame at once;
// "/hang" reads the upgrade request and never answers it; "/reject/S"
// answers the upgrade with HTTP status S. An offered subprotocol list is
// answered with its first entry.
//
// Plain HTTP requests: "/http/echo" answers "<method> <body>"; "/http/big/N"
// N bytes; "/http/redirect/S/rest" status S to "/rest"; "/http/goto?URL"
// 302 to URL; "/hang" never answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/testing/certs.h"

namespace zarn::net::testing {

// What the server saw of the last upgrade request.
struct Seen {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string sni;
};

class WsServer {
 public:
  // Plain without a key pair, TLS with one.
  explicit WsServer(std::optional<KeyPair> tls = std::nullopt);
  ~WsServer();
  uint16_t port() const;
  Seen last() const;
  int requests() const;  // upgrade requests read so far

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class ConnectProxy {
 public:
  // Tunnels to 127.0.0.1:upstream_port whatever the request names. With
  // credentials ("user:password"), answers 407 unless they come as Basic.
  // refuse_status != 0 answers every request with it.
  ConnectProxy(uint16_t upstream_port, std::optional<std::string> credentials = std::nullopt,
               int refuse_status = 0);
  ~ConnectProxy();
  uint16_t port() const;
  std::vector<std::string> targets() const;  // CONNECT authorities seen, in order

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::net::testing
