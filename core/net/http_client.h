// A small HTTP/1.1 client on the same dial, TLS and proxy machinery as the
// WebSocket client: one request per connection, the whole body in memory up
// to a limit, redirects followed only when asked for.
//
//   net::HttpOptions opts;
//   opts.max_redirects = 5;
//   auto res = net::Fetch(ctx, {"GET", "https://example.com/feed.json", {}, ""}, opts);
//   if (res.ok() && res->status == 200) parse(res->body);
//
// Any status is a response, not an error. Following a redirect, 301, 302
// and 303 turn the request into a GET without body (HEAD stays HEAD), 307
// and 308 repeat it; Authorization and Cookie headers are dropped when the
// redirect leaves the original host.
//
// Errors: kErrBadUrl, kErrDial, kErrTls, kErrTimeout (opts.timeout),
// kErrBodyTooBig, kErrHttp (a broken answer or too many redirects),
// kErrClosed, kErrNetwork; the context's error when it ends.
//
// Thread-safe: each call is independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/net/dial.h"
#include "core/net/errors.h"

namespace zarn::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  std::vector<Header> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::string url;  // the URL that answered, after redirects

  // The first value of a header, by name without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpOptions : ConnectOptions {
  // Bounds each request and its answer, redirects each on their own.
  std::chrono::milliseconds timeout{30000};
  size_t body_limit = 8 << 20;
  int max_redirects = 0;
};

base::Result<HttpResponse> Fetch(const base::Context& ctx, const HttpRequest& req,
                                 const HttpOptions& opts);

}  // namespace zarn::net
