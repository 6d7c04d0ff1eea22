// The WebSocket protocol over a Transport, behind one interface for the
// plain and the TLS stream (Beast's websocket::stream<NextLayer>). A server
// side can be added over the same stream types.
//
// Only on the connection's io thread; at most one Read and one Write or
// Close pending at a time (Beast's rule); CloseSocket at any time there.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/net/dial.h"
#include "core/net/internal/io_thread.h"
#include "core/net/internal/transport.h"

namespace zarn::net::internal {

struct Upgrade {
  std::string host;    // the Host header
  std::string target;  // path and query
  std::vector<Header> headers;
  std::vector<std::string> subprotocols;
};

class WsStream {
 public:
  using Handler = std::function<void(error_code)>;
  // The error is ready to return: kErrHandshake (with HandshakeStatus when
  // the server answered) or the connection's failure.
  using HandshakeHandler =
      std::function<void(std::optional<base::Error> err, std::string subprotocol)>;

  virtual ~WsStream() = default;
  virtual beast::tcp_stream& lowest() = 0;
  virtual void Handshake(const Upgrade& up, HandshakeHandler h) = 0;
  virtual void Read(beast::flat_buffer& buf, Handler h) = 0;
  virtual bool GotText() const = 0;
  virtual void Write(bool text, boost::asio::const_buffer data, Handler h) = 0;
  virtual void Close(uint16_t code, Handler h) = 0;
  virtual void SetReadLimit(size_t bytes) = 0;
  virtual void CloseSocket() = 0;
};

// Takes the transport over (plain or TLS, whichever it holds).
std::unique_ptr<WsStream> MakeWsStream(Transport&& t);

// The error of a failed read, write or close on an open connection.
base::Error StreamError(const error_code& ec);

}  // namespace zarn::net::internal
