// Test-only support (the _test suffix keeps it in the test binary).
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/net/testing/servers.h"

namespace zarn::net::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

}  // namespace

// Serves each connection with blocking Beast calls on a thread of its own, so io only backs the
// sockets and is not run. The accept thread and the session threads share the fields guarded by mu
// with the destructor and the getters.
struct WsServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;

  mutable base::Mutex mu;
  bool stopping ZARN_GUARDED_BY(mu) = false;
  std::vector<int> fds ZARN_GUARDED_BY(mu);
  std::vector<std::jthread> sessions ZARN_GUARDED_BY(mu);
  Seen last ZARN_GUARDED_BY(mu);
  int requests ZARN_GUARDED_BY(mu) = 0;
  std::jthread accept_thread;
  base::Event stop;

  void AcceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket sock = acceptor.accept(ec);
      base::MutexLock lock(mu);
      // Tested under the same lock that adds to fds: either the destructor finds this descriptor
      // in the list and shuts it down, or the loop sees stopping here and drops the socket.
      if (stopping) return;
      if (ec) continue;
      fds.push_back(sock.native_handle());
      sessions.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
    }
  }

  // Every path forgets the descriptor before the stream closes it, so that
  // the destructor never shuts down a reused number.
  void Serve(tcp::socket sock) {
    // Read before the move, which leaves sock without a descriptor.
    int fd = sock.native_handle();
    if (!tls) {
      beast::tcp_stream stream(std::move(sock));
      Session(stream, "");
      Forget(fd);
      return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls);
    error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      Session(stream, sni != nullptr ? sni : "");
    }
    Forget(fd);
  }

  void Forget(int fd) {
    base::MutexLock lock(mu);
    std::erase(fds, fd);
  }

  template <class Stream>
  void AnswerHttp(Stream& stream, const http::request<http::string_body>& req,
                  const std::string& target) {
    http::response<http::string_body> res(http::status::ok, 11);
    if (target == "/http/echo") {
      res.body() = std::string(req.method_string()) + " " + req.body();
    } else if (target.rfind("/http/big/", 0) == 0) {
      res.body() = std::string(std::stoul(target.substr(10)), 'x');
    } else if (target.rfind("/http/redirect/", 0) == 0) {
      // "/http/redirect/302/rest" -> Location "/rest".
      size_t slash = target.find('/', 15);
      // 15 is the length of the prefix: for "/http/redirect/302/rest" slash is 18, and the 3
      // characters from 15 give 302.
      res.result(static_cast<unsigned>(std::stoi(target.substr(15, slash - 15))));
      res.set(http::field::location, target.substr(slash));
    } else if (target.rfind("/http/goto?", 0) == 0) {
      res.result(http::status::found);
      res.set(http::field::location, target.substr(11));
    } else {
      res.result(http::status::not_found);
    }
    // Session reads one request per connection, so the client is told not to reuse it.
    res.keep_alive(false);
    res.prepare_payload();
    error_code ec;
    http::write(stream, res, ec);
  }

  // Handles one request: records it, then lets the target choose a refusal, a hang, a plain HTTP
  // answer or a WebSocket exchange. Returning ends the connection, as Serve then destroys the
  // stream.
  template <class Stream>
  void Session(Stream& stream, const std::string& sni) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    error_code ec;
    http::read(stream, buf, req, ec);
    if (ec) return;
    std::string target(req.target());
    {
      // Held only while recording. The calls below can block until the destructor, which needs mu,
      // shuts the socket down.
      base::MutexLock lock(mu);
      ++requests;
      last = Seen{target, {}, sni};
      for (const auto& f : req) {
        std::string name(f.name_string());
        // Lower case lets tests look up one spelling whatever the client sent; the unsigned char
        // cast is needed because tolower is undefined for negative values other than EOF.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        last.headers[name] = std::string(f.value());
      }
    }
    if (target.rfind("/reject/", 0) == 0) {
      http::response<http::string_body> res(static_cast<http::status>(std::stoi(target.substr(8))),
                                            11);
      res.body() = "refused";
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    if (target == "/hang") {
      http::read(stream, buf, req, ec);  // until the client goes
      return;
    }
    if (!websocket::is_upgrade(req)) {
      AnswerHttp(stream, req, target);
      return;
    }
    websocket::stream<Stream&> ws(stream);
    std::string offered(req[http::field::sec_websocket_protocol]);
    // Picks the first offer: "chat, json" gives "chat", and a single name is kept whole since find
    // returns npos. With no offer the field stays out, because a client must fail on a subprotocol
    // it did not ask for.
    ws.set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
      if (!offered.empty())
        res.set(http::field::sec_websocket_protocol, offered.substr(0, offered.find(',')));
    }));
    ws.accept(req, ec);
    if (ec) return;
    ws.read_message_max(0);
    if (target == "/deaf") {
      // Shutting the socket down would not wake this wait, so the destructor also sets stop.
      stop.Wait();  // never reads: the client's writes back up
      return;
    }
    if (target == "/close") {
      ws.close(websocket::close_code::normal, ec);
      return;
    }
    if (target.rfind("/big/", 0) == 0) {
      ws.text(true);
      ws.write(asio::buffer(std::string(std::stoul(target.substr(5)), 'x')), ec);
      if (ec) return;
    }
    for (;;) {
      beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec) return;
      // Still reads, so Beast goes on answering pings and close frames.
      if (target == "/silent") continue;
      ws.text(ws.got_text());
      ws.write(msg.data(), ec);
      if (ec) return;
    }
  }
};

WsServer::WsServer(std::optional<KeyPair> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free one, which port() reports.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Started last: the loop uses the acceptor and tls, and clients can already connect once listen
  // has returned.
  impl_->accept_thread = std::jthread([this] { impl_->AcceptLoop(); });
}

WsServer::~WsServer() {
  std::vector<std::jthread> sessions;
  {
    base::MutexLock lock(impl_->mu);
    impl_->stopping = true;
    impl_->stop.Set();
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
  }
  // Joined without mu, which the loop takes after accept returns.
  impl_->accept_thread.join();
  {
    base::MutexLock lock(impl_->mu);
    // No session can be added now that the accept thread is gone. They are moved out so that the
    // join runs without mu, which each one needs in Forget.
    sessions = std::move(impl_->sessions);
  }
  sessions.clear();  // joins
}

uint16_t WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

Seen WsServer::last() const {
  base::MutexLock lock(impl_->mu);
  return impl_->last;
}

int WsServer::requests() const {
  base::MutexLock lock(impl_->mu);
  return impl_->requests;
}

}  // namespace zarn::net::testing
