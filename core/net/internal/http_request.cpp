/*
 * Turns a caller's HTTP request into a dial target plus a finished Beast message, and sends that
 * message over a connected transport. BuildRequest does no I/O and reports a bad URL, method or
 * header as an error, so a request can be refused before anything is dialled. WriteRequest runs as
 * one Connector step, so Connect must have filled the transport first.
 */
#include "core/net/internal/http_request.h"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/net/errors.h"
#include "core/net/internal/ws_stream.h"

namespace zarn::net::internal {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

inline constexpr const char* kUserAgent = "Zarn";

}  // namespace

base::Result<OutgoingRequest> BuildRequest(const HttpRequest& req) {
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) return base::Wrap(kErrBadUrl, base::Error(req.url), "：");
  const boost::urls::url_view& u = *parsed;
  bool tls = beast::iequals(u.scheme(), "https");
  if ((!tls && !beast::iequals(u.scheme(), "http")) || u.encoded_host().empty() || u.has_userinfo() ||
      (u.has_port() && !u.port().empty() && u.port_number() == 0)) {
    return base::Wrap(kErrBadUrl, base::Error(req.url), "：");
  }
  http::verb verb = http::string_to_verb(req.method);
  if (verb == http::verb::unknown) return base::Error("无效的请求方法：" + req.method);

  OutgoingRequest out;
  out.verb = verb;
  out.target = Target{tls, u.host_address(), u.port_number() != 0 ? u.port_number() : uint16_t(tls ? 443 : 80)};
  std::string path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) path += "?" + std::string(u.encoded_query());

  http::request<http::string_body>& m = out.message;
  m = http::request<http::string_body>(verb, path, 11);
  m.set(http::field::host, std::string(u.encoded_host_and_port()));
  m.set(http::field::user_agent, kUserAgent);
  for (const Header& h : req.headers) {
    for (const std::string* s : {&h.name, &h.value}) {
      // The explicit length 3 keeps the NUL in the searched set; as a plain C string it would end
      // before it.
      if (s->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return base::Error("无效的请求头：" + h.name);
      }
    }
    m.insert(h.name, h.value);
  }
  // Set after the caller's headers, so it replaces a Connection header among them.
  m.set(http::field::connection, "close");
  m.body() = req.body;
  // Adds Content-Length, which an empty POST or PUT carries too, as 0.
  if (!req.body.empty() || verb == http::verb::post || verb == http::verb::put) m.prepare_payload();
  return out;
}

base::Status WriteRequest(const base::Context& ctx, base::TimePoint deadline, Connector& conn,
                          http::request<http::string_body>& message) {
  Connector* c = &conn;
  // message is captured by reference and read while the write is pending, so it must stay alive
  // until the handler has ended the step.
  return conn.Step(ctx, deadline, [c, &message](std::shared_ptr<Completion> done) {
    WithStream(c->transport(), [&](auto& stream) {
      http::async_write(stream, message, [done](error_code ec, size_t) {
        if (ec) {
          done->Fail(StreamError(ec));
        } else {
          done->Finish({});
        }
      });
    });
  });
}

}  // namespace zarn::net::internal
