/*
 * Opens an HTTP exchange up to the end of its header block, then hands out the body piece by piece
 * into the caller's memory. Open runs OpenOnce for each hop until an answer is final, and the Impl
 * of that hop carries the connection, parser and leftover bytes on to Read. The caller's thread
 * and the io thread share the parser without a lock, which works because the caller touches it
 * only between steps. A failed read or Close marks the stream closed for good.
 */
#include "core/net/http_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/net/internal/connector.h"
#include "core/net/internal/http_request.h"
#include "core/net/internal/io_thread.h"
#include "core/net/internal/ws_stream.h"

namespace zarn::net {

namespace beast = boost::beast;
namespace http = beast::http;
using internal::error_code;

namespace {

base::Error Broken(const std::string& why) { return base::Wrap(kErrHttp, base::Error(why), "："); }

base::Error ReadError(const error_code& ec) {
  // Checked first to give it a clearer message than the parser's own; either way the error is
  // kErrHttp.
  if (ec == http::error::header_limit) return Broken("回复头过大");
  if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
      ec != http::error::end_of_stream) {
    return Broken(ec.message());
  }
  return internal::StreamError(ec);
}

bool IsRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// Lives on the heap so that its address holds while ownership passes from OpenOnce through Open to
// HttpStream; the handlers keep raw pointers to it.
struct HttpStream::Impl {
  internal::IoThread io;
  internal::Connector conn{io};
  // Reading the header block can pull in the first bytes of the body. They wait here for Read, so
  // the buffer must live as long as the parser.
  beast::flat_buffer buf;
  // buffer_body makes the parser write into memory supplied for each read instead of storing the
  // body itself.
  http::response_parser<http::buffer_body> parser;
  std::vector<Header> headers;
  std::string url;
  bool verified = false;
  bool closed = false;

  // Also runs when OpenOnce fails midway and when a redirect is followed, so each abandoned hop
  // closes its own connection.
  ~Impl() {
    io.Post([this] { conn.AbortOnIo(); });
    io.Join();
  }

  template <class F>
  void WithStream(F&& f) {
    internal::WithStream(conn.transport(), std::forward<F>(f));
  }
};

namespace {

base::Result<std::unique_ptr<HttpStream::Impl>> OpenOnce(const base::Context& ctx, const HttpRequest& req,
                                                         const StreamOptions& opts) {
  ZARN_ASSIGN_OR_RETURN(internal::OutgoingRequest built, internal::BuildRequest(req));
  const http::verb verb = built.verb;

  auto impl = std::make_unique<HttpStream::Impl>();
  HttpStream::Impl* s = impl.get();
  // No overall deadline is passed: connect_timeout and tls_timeout bound their phases inside
  // Connect, and the write below ends early only through the context.
  ZARN_RETURN_IF_ERROR(s->conn.Connect(ctx, base::TimePoint::max(), built.target, opts));
  ZARN_RETURN_IF_ERROR(internal::WriteRequest(ctx, base::TimePoint::max(), s->conn, built.message));
  // The clock starts after the request is written, so a slow dial or upload takes nothing from
  // header_timeout.
  const base::TimePoint header_deadline = opts.header_timeout.count() > 0
                                              ? base::SteadyClock::now() + opts.header_timeout
                                              : base::TimePoint::max();
  s->parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
  s->parser.body_limit(boost::none);  // the reader bounds what it takes
  // With skip the parser is done after the header block, so Read returns 0 at once for a HEAD
  // answer.
  if (verb == http::verb::head) s->parser.skip(true);
  ZARN_RETURN_IF_ERROR(s->conn.Step(ctx, header_deadline, [s](std::shared_ptr<internal::Completion> c) {
    s->WithStream([&](auto& stream) {
      http::async_read_header(stream, s->buf, s->parser, [c](error_code ec, size_t) {
        if (ec) {
          c->Fail(ReadError(ec));
        } else {
          c->Finish({});
        }
      });
    });
  }));
  // Read once the handshake is over; nothing else touches the stream now.
  if (internal::TlsStream* t = s->conn.transport().tls.get()) {
    SSL* ssl = t->native_handle();
    // The peer check is needed because the verify result is also X509_V_OK when no certificate was
    // presented. The get0 call takes no reference, so nothing is freed.
    X509* peer = SSL_get0_peer_certificate(ssl);
    s->verified = peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
  }
  for (const auto& f : s->parser.get()) s->headers.push_back({std::string(f.name_string()), std::string(f.value())});
  s->url = req.url;
  return impl;
}

}  // namespace

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::~HttpStream() = default;

base::Result<std::unique_ptr<HttpStream>> HttpStream::Open(const base::Context& ctx, const HttpRequest& req,
                                                           const StreamOptions& opts) {
  HttpRequest current = req;
  // Removed before the first request, so no hop sends it.
  std::erase_if(current.headers, [](const Header& h) { return beast::iequals(h.name, "Referer"); });
  for (int followed = 0;; ++followed) {
    ZARN_ASSIGN_OR_RETURN(std::unique_ptr<Impl> impl, OpenOnce(ctx, current, opts));
    int s = impl->parser.get().result_int();
    std::optional<std::string> location;
    for (const Header& h : impl->headers) {
      if (beast::iequals(h.name, "Location")) {
        location = h.value;
        break;
      }
    }
    if (!IsRedirect(s) || !location || !opts.redirect_check) {
      // The constructor is private, which std::make_unique could not reach.
      return std::unique_ptr<HttpStream>(new HttpStream(std::move(impl)));
    }
    boost::urls::url next;
    auto base_url = boost::urls::parse_uri(current.url);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base_url || !ref || !boost::urls::resolve(*base_url, *ref, next)) {
      return Broken("无效的重定向地址：" + *location);
    }
    next.remove_fragment();
    std::string next_url(next.buffer());
    // Asked before anything in current changes; an error is passed on unaltered. The first
    // redirect is asked with followed at 0. No other limit on the number of hops exists here, so
    // the check must use followed to end a loop.
    ZARN_RETURN_IF_ERROR(opts.redirect_check(next_url, followed));
    current.url = std::move(next_url);
    if ((s == 301 || s == 302 || s == 303) && !beast::iequals(current.method, "HEAD")) {
      current.method = "GET";
      current.body.clear();
      std::erase_if(current.headers, [](const Header& h) { return beast::iequals(h.name, "Content-Type"); });
    }
  }
}

int HttpStream::status() const { return impl_->parser.get().result_int(); }
const std::vector<Header>& HttpStream::headers() const { return impl_->headers; }
const std::string& HttpStream::url() const { return impl_->url; }
bool HttpStream::verified() const { return impl_->verified; }

std::optional<std::string> HttpStream::header(std::string_view name) const {
  for (const Header& h : impl_->headers) {
    if (beast::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<uint64_t> HttpStream::content_length() const {
  auto n = impl_->parser.content_length();
  if (!n) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

namespace {

// Whether more of the answer can be read at once, without waiting.
bool MoreReady(HttpStream::Impl* s) {
  // These bytes have already left the socket, so available() would not show them.
  if (s->buf.size() > 0) return true;
  error_code ec;
  internal::Transport& t = s->conn.transport();
  if (t.tls) {
    // Likewise, bytes that OpenSSL has decrypted but not handed over are invisible at the socket.
    if (SSL_pending(t.tls->native_handle()) > 0) return true;
    return beast::get_lowest_layer(*t.tls).socket().available(ec) > 0 && !ec;
  }
  return t.tcp->socket().available(ec) > 0 && !ec;
}

// Reads on the io thread while bytes are ready, so that one wake-up of the
// caller carries as much of the body as its buffer takes.
void ReadReady(HttpStream::Impl* s, std::shared_ptr<internal::Completion> c) {
  s->WithStream([&](auto& stream) {
    http::async_read_some(stream, s->buf, s->parser, [s, c](error_code ec, size_t) {
      // need_buffer says that the caller's memory is full, which is a success for a read.
      if (ec && ec != http::error::need_buffer) {
        c->Fail(ReadError(ec));
        return;
      }
      // Goes on only while the body has not ended, there is room and bytes are ready. The parser
      // moves data and size itself: after 1000 bytes into a 4096-byte buffer, the next round
      // appends to the remaining 3096.
      if (!s->parser.is_done() && s->parser.get().body().size > 0 && MoreReady(s)) {
        ReadReady(s, c);
        return;
      }
      c->Finish({});
    });
  });
}

}  // namespace

base::Result<size_t> HttpStream::Read(const base::Context& ctx, char* out, size_t n) {
  Impl* s = impl_.get();
  if (s->closed) return base::Error(kErrClosed);
  // Must return before the loop, which could never make progress with an empty buffer.
  if (n == 0) return size_t{0};
  // A step may consume only chunk framing and yield no body bytes. Looping then keeps 0 reserved
  // for the end of the body.
  while (!s->parser.is_done()) {
    auto& body = s->parser.get().body();
    body.data = out;
    body.size = n;
    body.more = true;
    base::Status st =
        s->conn.Step(ctx, base::TimePoint::max(), [s](std::shared_ptr<internal::Completion> c) { ReadReady(s, c); });
    // size now holds the room left: with n = 4096 and 1096 left, 3000 bytes arrived.
    size_t got = n - s->parser.get().body().size;
    // Bytes that arrived in the failing step are not reported, and later reads give kErrClosed.
    if (!st.ok()) {
      s->closed = true;
      return st.error();
    }
    if (got > 0) return got;
  }
  return size_t{0};
}

void HttpStream::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  // Does not wait for the abort. The pointer stays valid because ~Impl joins the io thread before
  // the members go.
  impl_->io.Post([s = impl_.get()] { s->conn.AbortOnIo(); });
}

}  // namespace zarn::net
