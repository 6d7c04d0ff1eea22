// WebSocket client connections (ws:// and wss://) on Boost.Beast, with TLS,
// proxies from the environment (an HTTP CONNECT tunnel, also for ws://), the
// caller's own TCP dial step, a handshake time-out, a per-message read
// limit and read and write deadlines.
//
//   net::DialOptions opts;
//   opts.headers = {{"Authorization", "Bearer " + token}};
//   auto ws = net::WebSocket::Dial(ctx, "wss://example.com/v1/host", opts);
//   if (!ws.ok()) {
//     if (auto* st = base::As<net::HandshakeStatus>(ws.error())) ... st->status == 401
//   }
//   (*ws)->SetReadLimit(512 * 1024);
//   auto msg = (*ws)->Read(ctx, base::SteadyClock::now() + std::chrono::seconds(25));
//   auto st = (*ws)->WriteText(ctx, "{}", base::SteadyClock::now() + std::chrono::seconds(5));
//   (*ws)->Close();   // from any thread: a Read in progress ends at once
//
// Network I/O runs on a thread the connection owns; the methods block the
// calling thread until done, until their context ends or until their
// deadline. A Read or Write that ends by its context or deadline fails the
// connection (its socket is closed and later calls fail with kErrClosed),
// since a message cut halfway cannot be resumed.
//
// Errors: kErrBadUrl, kErrDial (wrapping kErrProxy for a refused tunnel),
// kErrTls (wrapping kErrCertificate), kErrHandshake (with HandshakeStatus),
// kErrTimeout (handshake time-out, read or write deadline), kErrClosed,
// kErrMessageTooBig, kErrNetwork; the context's own error when it ends.
//
// Thread-safe: reads are served one at a time in call order, writes
// likewise, and a read and a write run at the same time; Close from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/net/dial.h"
#include "core/net/errors.h"

namespace zarn::net {

struct DialOptions : ConnectOptions {
  // Extra request headers of the upgrade request (not the WebSocket ones).
  std::vector<Header> headers;
  // Bounds the whole dial: lookup, connect, proxy tunnel, TLS and upgrade; 0: none.
  std::chrono::milliseconds handshake_timeout{12000};
  // Offered in Sec-WebSocket-Protocol when not empty.
  std::vector<std::string> subprotocols;
};

struct Message {
  bool text = true;
  std::string data;
};

class WebSocket {
 public:
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx,
                                                       std::string_view url,
                                                       const DialOptions& opts);
  // Closes the network connection and waits for the connection's thread.
  // No call may be in progress.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Largest message a later Read accepts; 0 means no limit. The default is 16 MiB.
  void SetReadLimit(size_t bytes);

  // The next whole message. A message over the limit fails with
  // kErrMessageTooBig and ends the connection.
  base::Result<Message> Read(const base::Context& ctx,
                             base::TimePoint deadline = base::TimePoint::max());
  base::Status WriteText(const base::Context& ctx, std::string_view data,
                         base::TimePoint deadline = base::TimePoint::max());
  base::Status WriteBinary(const base::Context& ctx, std::string_view data,
                           base::TimePoint deadline = base::TimePoint::max());

  // Closes the network connection at once, without a close frame; pending
  // and later calls fail with kErrClosed. Idempotent; any thread.
  void Close();
  // The graceful end: sends a close frame with code, waits for the peer's,
  // then closes the connection. Queued behind pending writes.
  base::Status Shutdown(const base::Context& ctx, uint16_t code = 1000);

  // The subprotocol the server chose; empty when none.
  const std::string& subprotocol() const;

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::net
