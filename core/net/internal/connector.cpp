/*
 * Turns a target into a connected stream: it picks a proxy, dials or adopts a socket, tunnels
 * through the proxy and runs the TLS handshake. Connect does this on the caller's thread, handing
 * each socket operation to Step, which posts it to the io thread and blocks until it completes,
 * the context ends or the deadline passes. lowest_ follows the stream that owns the socket, so
 * AbortOnIo can close it at whatever stage it is. Once aborted_ is set, later steps fail without
 * starting.
 */
#include "core/net/internal/connector.h"

#include <openssl/evp.h>

#include <algorithm>

#include <boost/beast/http.hpp>

#include "core/net/errors.h"
#include "core/net/internal/resolve.h"
#include "core/net/internal/tls.h"

namespace zarn::net::internal {
namespace {

namespace http = beast::http;
using tcp = asio::ip::tcp;

// The sooner of the overall deadline and the end of a phase starting now.
base::TimePoint PhaseEnd(base::TimePoint deadline, std::chrono::milliseconds limit) {
  // A zero or negative limit leaves only the overall deadline. With 1 s left overall, a limit of
  // 200 ms ends the phase after 200 ms, and one of 5 s after 1 s.
  if (limit.count() <= 0) return deadline;
  return std::min(deadline, base::SteadyClock::now() + limit);
}

base::Error DialError(const std::string& why) {
  return base::Wrap(kErrDial, base::Error(why), "：");
}

std::string Base64(std::string_view in) {
  // Four characters for each group of three bytes begun: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  return out;
}

}  // namespace

std::string HostPort(const std::string& host, uint16_t port) {
  // A colon in the host means an IPv6 literal, which needs brackets to set it apart from the port:
  // "::1" and 443 give "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Status Connector::Step(const base::Context& ctx, base::TimePoint deadline,
                             const std::function<void(std::shared_ptr<Completion>)>& start) {
  // Shared by the caller, the posted lambda and the handler, so it lives until the last of them
  // lets go.
  auto c = std::make_shared<Completion>();
  io_.Post([this, c, &start] {
    // Read on the io thread, where AbortOnIo also sets it, so no lock is needed. Without the
    // check, a step posted after an abort would start on a closed socket.
    if (aborted_) {
      c->Finish(asio::error::operation_aborted);
      return;
    }
    start(c);
  });
  WaitEnd end = Await(ctx, deadline, c->done, [this] { io_.Post([this] { AbortOnIo(); }); });
  // The context and the deadline come first: aborting makes the operation itself end with a
  // cancellation error, which would hide the real cause.
  if (end == WaitEnd::kContext) return *ctx.Err();
  if (end == WaitEnd::kDeadline) return base::Error(kErrTimeout);
  // err was already classified by the handler, while a bare ec becomes kErrNetwork.
  if (c->err) return *c->err;
  if (c->ec) return base::Wrap(kErrNetwork, base::Error(c->ec.message()), "：");
  return base::Ok();
}

void Connector::AbortOnIo() {
  // Set even when there is no socket yet, so that an early abort still stops the steps that
  // follow.
  aborted_ = true;
  if (lowest_ != nullptr) lowest_->close();
}

base::Status Connector::Connect(const base::Context& ctx, base::TimePoint overall,
                                const Target& target, const ConnectOptions& opts) {
  // Name lookup, TCP connect and the proxy tunnel share this deadline; TLS gets one of its own
  // below.
  base::TimePoint deadline = PhaseEnd(overall, opts.connect_timeout);
  std::optional<ProxyUrl> proxy;
  // A custom dial bypasses proxies altogether, and an explicit proxy_env takes precedence over the
  // environment.
  if (!opts.dial && (opts.proxy_env || opts.use_env_proxy)) {
    ProxyEnv env = opts.proxy_env ? *opts.proxy_env : ProxyEnv::FromEnvironment();
    auto chosen = ProxyFor(env, target.tls ? "https" : "http", target.host, target.port);
    if (!chosen.ok()) return base::Wrap(kErrDial, chosen.error(), "：");
    proxy = std::move(*chosen);
    if (proxy && proxy->scheme != "http") return DialError("不支持的代理类型 " + proxy->scheme);
    if (proxy && (proxy->host.empty() || proxy->port == 0)) return DialError("代理地址无效");
  }

  // Made here, before any step: nothing runs on the io thread yet.
  transport_.tcp = std::make_unique<beast::tcp_stream>(io_.context());
  lowest_ = transport_.tcp.get();

  if (opts.dial) {
    base::ScopedContext dial_ctx(base::WithDeadline(ctx, deadline));
    base::Result<NativeSocket> fd = opts.dial(dial_ctx, target.host, target.port);
    if (!fd.ok()) {
      // The order matters: dial_ctx also ends when ctx does, so testing it first would report the
      // caller's cancellation as a timeout.
      if (auto e = ctx.Err()) return *e;
      if (dial_ctx.ctx().Ended()) return base::Error(kErrTimeout);
      return base::Wrap(kErrDial, fd.error(), "：");
    }
    // Asio's portable socket calls: the same on Linux and Windows.
    namespace ops = boost::asio::detail::socket_ops;
    boost::asio::detail::sockaddr_storage_type ss{};
    std::size_t len = sizeof ss;
    error_code ec;
    // The descriptor belongs to this function until assign succeeds, so both failure paths before
    // that must close it.
    auto close_fd = [&] {
      ops::state_type state = 0;
      error_code ignored;
      ops::close(*fd, state, true, ignored);
    };
    // assign needs the address family, which only the socket itself can tell; anything but IPv4 or
    // IPv6 is refused.
    ops::getsockname(*fd, reinterpret_cast<boost::asio::detail::socket_addr_type*>(&ss), &len, ec);
    if (ec || (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) {
      close_fd();
      return DialError("拨号结果不是 TCP 连接");
    }
    transport_.tcp->socket().assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), *fd, ec);
    if (ec) {
      close_fd();
      return DialError(ec.message());
    }
    // The dial can succeed although the context has ended meanwhile. No close_fd here: the stream
    // already owns the descriptor.
    if (auto e = ctx.Err()) return *e;
  } else {
    // With a proxy only its own host is looked up; the target's name goes to it in the CONNECT
    // request.
    const std::string& host = proxy ? proxy->host : target.host;
    uint16_t port = proxy ? proxy->port : target.port;
    ZARN_ASSIGN_OR_RETURN(std::vector<tcp::endpoint> endpoints, Resolve(ctx, deadline, host, port));
    std::string where = HostPort(host, port);
    ZARN_RETURN_IF_ERROR(
        Step(ctx, deadline, [this, &endpoints, &where](std::shared_ptr<Completion> c) {
          transport_.tcp->async_connect(
              endpoints, [this, c, &where](error_code ec, const tcp::endpoint&) {
                if (ec) {
                  c->Fail(DialError("无法连接 " + where + "（" + ec.message() + "）"));
                  return;
                }
                error_code ignored;
                // Sends small writes without delay. A failure costs only latency, so it is
                // ignored.
                transport_.tcp->socket().set_option(tcp::no_delay(true), ignored);
                c->Finish({});
              });
        }));
  }

  // Comes before TLS, so that the handshake runs through the tunnel with the target and not with
  // the proxy.
  if (proxy) ZARN_RETURN_IF_ERROR(Tunnel(ctx, deadline, target, *proxy));

  if (target.tls) {
    // Counted from now, so time spent dialing is not charged to the handshake.
    deadline = PhaseEnd(overall, opts.tls_timeout);
    ZARN_ASSIGN_OR_RETURN(transport_.tls_ctx, ClientContext(opts.root_pem));
    ZARN_RETURN_IF_ERROR(Step(ctx, deadline, [this, &target](std::shared_ptr<Completion> c) {
      // This runs on the io thread, where an escaping exception would leave c unfinished.
      try {
        transport_.tls =
            std::make_unique<TlsStream>(std::move(*transport_.tcp), *transport_.tls_ctx);
      } catch (const std::exception& e) {  // SSL_new failed
        c->Fail(base::Wrap(kErrTls, base::Error(e.what()), "："));
        return;
      }
      transport_.tcp.reset();
      // The socket has moved into the TLS stream, and the pointer to the old one is stale after
      // the reset. Both happen in one io-thread handler, so no abort can run in between.
      lowest_ = &beast::get_lowest_layer(*transport_.tls);
      base::Status st = ConfigureClient(transport_.tls->native_handle(), target.host);
      if (!st.ok()) {
        c->Fail(st.error());
        return;
      }
      transport_.tls->async_handshake(asio::ssl::stream_base::client, [this, c](error_code ec) {
        if (ec) {
          c->Fail(HandshakeError(ec, transport_.tls->native_handle()));
          return;
        }
        c->Finish({});
      });
    }));
  }
  return base::Ok();
}

base::Status Connector::Tunnel(const base::Context& ctx, base::TimePoint deadline,
                               const Target& target, const ProxyUrl& proxy) {
  std::string authority = HostPort(target.host, target.port);
  http::request<http::empty_body> req(http::verb::connect, authority, 11);
  req.set(http::field::host, authority);
  if (proxy.user) {
    req.set(http::field::proxy_authorization,
            "Basic " + Base64(*proxy.user + ":" + proxy.password));
  }
  ZARN_RETURN_IF_ERROR(Step(ctx, deadline, [this, &req](std::shared_ptr<Completion> c) {
    http::async_write(*transport_.tcp, req, [c](error_code ec, size_t) {
      if (ec) {
        c->Fail(DialError("代理服务器连接中断（" + ec.message() + "）"));
        return;
      }
      c->Finish({});
    });
  }));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  // Only the header block is read, since whatever follows a 2xx answer to CONNECT belongs to the
  // tunnel.
  ZARN_RETURN_IF_ERROR(Step(ctx, deadline, [this, &buf, &parser](std::shared_ptr<Completion> c) {
    http::async_read_header(*transport_.tcp, buf, parser, [c](error_code ec, size_t) {
      if (ec) {
        c->Fail(DialError("代理服务器的回复无效（" + ec.message() + "）"));
        return;
      }
      c->Finish({});
    });
  }));
  int status = parser.get().result_int();
  // Integer division accepts 200 to 299; a 407 gives 4 and is refused.
  if (status / 100 != 2) {
    std::string text = std::string(kErrProxy.text) + "（HTTP " + std::to_string(status) + "）";
    // The status travels with the error as a ProxyStatus, so a caller need not parse it out of the
    // text.
    base::Error refused(text, &kErrProxy, std::nullopt, std::make_shared<ProxyStatus>(status));
    return base::Wrap(kErrDial, refused, "：");
  }
  // Neither TLS nor the upgrade lets the server speak first.
  if (buf.size() != 0) return DialError("代理服务器的回复无效");
  return base::Ok();
}

}  // namespace zarn::net::internal
