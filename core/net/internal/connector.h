// One client dial, driven from the caller's thread as a series of
// asynchronous steps on the connection's io thread: the TCP connection (the
// caller's dial step, or name lookup and connect, to the target or to the
// proxy), the proxy's CONNECT tunnel, then TLS when the target asks for it.
// Protocols add their own steps (the WebSocket upgrade) with Step.
//
// Thread contract: Connect and Step on one caller thread at a time;
// transport() and set_lowest() on the io thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/net/dial.h"
#include "core/net/internal/io_thread.h"
#include "core/net/internal/transport.h"

namespace zarn::net::internal {

struct Target {
  bool tls = false;
  std::string host;  // a name or an address; IPv6 without brackets
  uint16_t port = 0;
};

class Connector {
 public:
  explicit Connector(IoThread& io) : io_(io) {}

  // Errors: kErrDial (kErrProxy inside for a refused tunnel), kErrTls,
  // kErrTimeout at the deadline, the context's error.
  base::Status Connect(const base::Context& ctx, base::TimePoint deadline, const Target& target,
                       const ConnectOptions& opts);

  // Runs start on the io thread; it must end c with Finish or Fail (its
  // handlers keep c alive until then, as the caller may leave at once). When ctx
  // or the deadline ends first, the connection is closed (and later steps
  // fail at once), and the result is the context's error or kErrTimeout.
  base::Status Step(const base::Context& ctx, base::TimePoint deadline,
                    const std::function<void(std::shared_ptr<Completion>)>& start);
  // Closes the connection from the io thread; later steps fail at once.
  void AbortOnIo();

  Transport& transport() { return transport_; }
  // The stream whose socket an abort closes, once a protocol stream has
  // taken the transport over.
  void set_lowest(beast::tcp_stream* s) { lowest_ = s; }

 private:
  base::Status Tunnel(const base::Context& ctx, base::TimePoint deadline, const Target& target,
                      const ProxyUrl& proxy);

  IoThread& io_;
  Transport transport_;
  beast::tcp_stream* lowest_ = nullptr;  // io thread
  bool aborted_ = false;                 // io thread
};

// host:port, with brackets around an IPv6 address.
std::string HostPort(const std::string& host, uint16_t port);

}  // namespace zarn::net::internal
