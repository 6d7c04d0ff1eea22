// What the HTTP client and the streamed reader share: the request message
// built from a caller's request, and its write on a connected transport.
//
// Only on the calling task; WriteRequest runs its I/O on the connection's
// io thread.
#pragma once

#include <boost/beast/http.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"
#include "core/net/internal/connector.h"

namespace zarn::net::internal {

struct OutgoingRequest {
  Target target;
  boost::beast::http::verb verb = boost::beast::http::verb::get;
  boost::beast::http::request<boost::beast::http::string_body> message;
};

// Checks the URL, method and headers (no CR, LF or NUL) and builds the
// HTTP/1.1 message with Host, User-Agent and "Connection: close".
base::Result<OutgoingRequest> BuildRequest(const HttpRequest& req);

template <class F>
void WithStream(Transport& t, F&& f) {
  if (t.tls) {
    f(*t.tls);
  } else {
    f(*t.tcp);
  }
}

// Writes the message on the connector's transport.
base::Status WriteRequest(const base::Context& ctx, base::TimePoint deadline, Connector& conn,
                          boost::beast::http::request<boost::beast::http::string_body>& message);

}  // namespace zarn::net::internal
