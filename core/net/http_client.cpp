/*
 * Performs blocking HTTP exchanges: the calling thread waits while socket work runs on a
 * per-connection io thread. Fetch loops over FetchOnce, which dials, writes the request and reads
 * the complete answer on one transport, in that order. After a redirect, Fetch rewrites its
 * working copy of the request and goes round again with a new connection.
 */
#include "core/net/http_client.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/net/internal/connector.h"
#include "core/net/internal/http_request.h"
#include "core/net/internal/io_thread.h"
#include "core/net/internal/ws_stream.h"

namespace zarn::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using internal::error_code;

// One connection's io thread and dial; closes and joins before it goes.
struct Exchange {
  // conn is built from io, so io must be declared first; members are destroyed in reverse order,
  // which keeps io alive until conn is gone.
  internal::IoThread io;
  internal::Connector conn{io};
  ~Exchange() {
    // The abort is posted because socket operations run on the io thread. Join has to follow it
    // here, before conn is destroyed, since the posted lambda uses this.
    io.Post([this] { conn.AbortOnIo(); });
    io.Join();
  }
};

base::Error ReadError(const error_code& ec) {
  // Tested before the category check below: body_limit belongs to the same category and would
  // otherwise come out as kErrHttp.
  if (ec == http::error::body_limit) return kErrBodyTooBig;
  // bad_version only serves to name the parser's error category. end_of_stream is in it too, but
  // means the peer closed the connection, so it goes to StreamError with the socket errors.
  if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
      ec != http::error::end_of_stream) {
    return base::Wrap(kErrHttp, base::Error(ec.message()), "：");
  }
  return internal::StreamError(ec);
}

// A subdomain must end in a dot plus the initial host. With "example.com" (11 characters),
// "api.example.com" (15) has a dot at index 3 and matches, while "badexample.com" (14) has a 'd'
// at index 2 and does not.
bool SameOrSubdomain(std::string_view dest, std::string_view initial) {
  std::string d(dest), i(initial);
  for (auto* s : {&d, &i}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (d == i) return true;
  // The size test must stay first: the subtractions are unsigned and would wrap for a shorter
  // name.
  return d.size() > i.size() && d.compare(d.size() - i.size(), i.size(), i) == 0 &&
         d[d.size() - i.size() - 1] == '.';
}

bool Sensitive(std::string_view name) {
  for (const char* s : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    if (beast::iequals(name, s)) return true;
  }
  return false;
}

base::Result<HttpResponse> FetchOnce(const base::Context& ctx, const HttpRequest& req,
                                     const HttpOptions& opts) {
  ZARN_ASSIGN_OR_RETURN(internal::OutgoingRequest built, internal::BuildRequest(req));
  http::request<http::string_body>& out = built.message;
  const http::verb verb = built.verb;

  // Taken once, so dial, TLS, write and read share one budget: of 30000 ms, a dial of 10 s leaves
  // 20 s for the rest. A zero or negative timeout sets no overall limit.
  base::TimePoint deadline =
      opts.timeout.count() > 0 ? base::SteadyClock::now() + opts.timeout : base::TimePoint::max();
  Exchange ex;
  ZARN_RETURN_IF_ERROR(ex.conn.Connect(ctx, deadline, built.target, opts));
  internal::Connector* conn = &ex.conn;
  ZARN_RETURN_IF_ERROR(internal::WriteRequest(ctx, deadline, *conn, out));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(opts.body_limit);
  // A HEAD answer may announce a length but has no body; without skip the parser would wait for
  // bytes that never come.
  if (verb == http::verb::head) parser.skip(true);
  ZARN_RETURN_IF_ERROR(
      conn->Step(ctx, deadline, [conn, &buf, &parser](std::shared_ptr<internal::Completion> c) {
        internal::WithStream(conn->transport(), [&](auto& stream) {
          http::async_read(stream, buf, parser, [c](error_code ec, size_t) {
            if (ec) {
              c->Fail(ReadError(ec));
            } else {
              c->Finish({});
            }
          });
        });
      }));
  const auto& res = parser.get();
  HttpResponse response;
  response.status = res.result_int();
  for (const auto& f : res)
    response.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  response.body = res.body();
  response.url = req.url;
  return response;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (beast::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

base::Result<HttpResponse> Fetch(const base::Context& ctx, const HttpRequest& req,
                                 const HttpOptions& opts) {
  // A copy, because redirects change the URL, method, body and headers.
  HttpRequest current = req;
  std::string initial_host;
  // Set from the first URL and not updated later, so each redirect is compared with the starting
  // host, not with the previous one.
  if (auto u = boost::urls::parse_uri(req.url)) initial_host = u->host_address();
  for (int redirects = 0;; ++redirects) {
    ZARN_ASSIGN_OR_RETURN(HttpResponse res, FetchOnce(ctx, current, opts));
    int s = res.status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::optional<std::string> location = res.header("Location");
    // With max_redirects at zero the redirect answer itself is returned, as is a redirect status
    // without a Location.
    if (!redirect || !location || opts.max_redirects <= 0) return res;
    // With a limit of 2, the redirects seen at counts 0 and 1 are followed and a third fails.
    if (redirects >= opts.max_redirects)
      return base::Wrap(kErrHttp, base::Error("重定向次数过多"), "：");

    boost::urls::url next;
    auto base_url = boost::urls::parse_uri(current.url);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base_url || !ref || !boost::urls::resolve(*base_url, *ref, next)) {
      return base::Wrap(kErrHttp, base::Error("无效的重定向地址：" + *location), "：");
    }
    next.remove_fragment();
    current.url = std::string(next.buffer());
    if ((s == 301 || s == 302 || s == 303) && !beast::iequals(current.method, "HEAD")) {
      current.method = "GET";
      current.body.clear();
      // Content-Type described the body that was just cleared.
      std::erase_if(current.headers,
                    [](const Header& h) { return beast::iequals(h.name, "Content-Type"); });
    }
    // Headers erased here stay gone from current, even if a later redirect returns to the starting
    // host.
    if (!SameOrSubdomain(next.host_address(), initial_host)) {
      std::erase_if(current.headers, [](const Header& h) { return Sensitive(h.name); });
    }
  }
}

}  // namespace zarn::net
