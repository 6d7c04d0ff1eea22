// A connected byte stream to the target: plain TCP, or TLS over TCP (also
// inside a proxy tunnel). Produced by the Connector, then taken over by the
// protocol on top (WebSocket, HTTP).
//
// Only on the owning connection's io thread.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>

namespace zarn::net::internal {

namespace beast = boost::beast;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Transport {
  std::shared_ptr<boost::asio::ssl::context> tls_ctx;  // declared first: outlives tls
  std::unique_ptr<beast::tcp_stream> tcp;              // the stream while plain
  std::unique_ptr<TlsStream> tls;                      // set once TLS wraps tcp
};

}  // namespace zarn::net::internal
