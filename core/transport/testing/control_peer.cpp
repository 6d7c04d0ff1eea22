// Test-only support (the _test suffix keeps it in the test binary).
#include "core/transport/testing/control_peer.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/mutex.h"

namespace zarn::transport::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The cast to unsigned char matters: tolower is undefined for a negative char.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// What the io thread and the test thread share. The test thread goes through the atomics and the
// channel; sessions and stopping have no lock and belong to the io thread while it runs.
struct ControlPeer::Impl {
  // Declared first so that it is destroyed last, after the acceptor and the sessions whose sockets
  // refer to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::atomic<int> status{0};
  std::atomic<int> upgrades{0};
  base::Channel<std::shared_ptr<PeerSession>> accepted{1024};
  // Touched on the io thread only.
  std::vector<std::shared_ptr<PeerSession::Ops>> sessions;
  bool stopping = false;
  std::jthread thread;

  void AcceptNext();
};

namespace {

// One connection, plain or TLS. It goes through the TLS handshake if there is one, the HTTP
// request and the upgrade, then runs a read loop beside a write queue. All handlers run on the
// single io thread, so the members need no lock, and each handler holds self to keep the session
// alive while its operation is pending.
template <class Stream>
class Session : public PeerSession::Ops, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(ControlPeer::Impl& peer, Args&&... args)
      : peer_(peer), ws_(std::forward<Args>(args)...), state_(std::make_shared<PeerSession::State>()) {}

  void Start() {
    // Must be if constexpr: a plain tcp_stream has no async_handshake, so the other branch would
    // not compile for it.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ReadRequest();
    } else {
      auto self = this->shared_from_this();
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
        if (ec) return self->End();
        self->ReadRequest();
      });
    }
  }

  // Both run on the io thread (posted).
  void Send(std::string text) override {
    auto self = this->shared_from_this();
    asio::post(peer_.io, [self, text = std::move(text)]() mutable {
      if (self->ended_) return;
      self->out_.push_back(std::move(text));
      // A size of 1 means no write is in flight, because a message stays in out_ until its write
      // ends. With "a" then "b" sent, "a" starts the write, "b" only queues, and the handler of
      // "a" writes "b". Beast allows one write at a time.
      if (self->out_.size() == 1) self->WriteNext();
    });
  }
  void Drop() override {
    auto self = this->shared_from_this();
    asio::post(peer_.io, [self] { self->End(); });
  }

 private:
  void ReadRequest() {
    auto self = this->shared_from_this();
    // The request is read here rather than by async_accept, so that it can be recorded and refused
    // before any upgrade.
    http::async_read(ws_.next_layer(), buffer_, request_, [self](error_code ec, size_t) {
      if (ec) return self->End();
      self->OnRequest();
    });
  }

  void OnRequest() {
    // Filled before the PeerSession is handed out and not changed afterwards, so the test thread
    // can read it without a lock.
    state_->upgrade.target = std::string(request_.target());
    for (const auto& field : request_) {
      state_->upgrade.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
    }
    ++peer_.upgrades;
    auto self = this->shared_from_this();
    if (int status = peer_.status.load(); status != 0) {
      // Shared with the handler because async_write keeps a reference to the response until it
      // completes.
      auto res = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(status), request_.version());
      res->body() = "refused";
      res->prepare_payload();
      res->keep_alive(false);
      http::async_write(ws_.next_layer(), *res, [self, res](error_code, size_t) { self->End(); });
      return;
    }
    ws_.async_accept(request_, [self](error_code ec) {
      if (ec) return self->End();
      (void)self->peer_.accepted.TrySend(std::make_shared<PeerSession>(self->state_, self->weak_from_this()));
      self->ReadNext();
    });
  }

  void ReadNext() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](error_code ec, size_t) {
      if (ec) return self->End();
      (void)self->state_->inbox.TrySend(beast::buffers_to_string(self->buffer_.data()));
      // Without this the next message would be appended to the one just delivered.
      self->buffer_.consume(self->buffer_.size());
      self->ReadNext();
    });
  }

  void WriteNext() {
    auto self = this->shared_from_this();
    ws_.text(true);
    // asio::buffer does not copy, so the front string must stay in place until the handler runs;
    // push_back on a deque does not move it.
    ws_.async_write(asio::buffer(out_.front()), [self](error_code ec, size_t) {
      if (ec) return self->End();
      self->out_.pop_front();
      if (!self->out_.empty()) self->WriteNext();
    });
  }

  // Reached from failed operations and from Drop, possibly more than once; only the first call
  // acts. Closing the socket makes pending operations fail, and their handlers come back here and
  // return.
  void End() {
    if (ended_) return;
    ended_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    // The inbox closes before the event is set, so whoever sees the session closed knows that no
    // more messages will be added.
    state_->inbox.Close();
    state_->closed.Set();
  }

  ControlPeer::Impl& peer_;
  websocket::stream<Stream> ws_;
  std::shared_ptr<PeerSession::State> state_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::deque<std::string> out_;
  bool ended_ = false;
};

}  // namespace

void ControlPeer::Impl::AcceptNext() {
  acceptor.async_accept([this](error_code ec, tcp::socket sock) {
    // Closing the acceptor completes the pending accept with an error. Accepting again then would
    // give run() new work and keep the thread from ending.
    if (stopping) return;
    if (!ec) {
      if (tls) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            *this, beast::tcp_stream(std::move(sock)), *tls);
        sessions.push_back(s);
        s->Start();
      } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(sock));
        sessions.push_back(s);
        s->Start();
      }
    }
    // Also reached after a failed accept, so one bad connection does not end the listening.
    AcceptNext();
  });
}

ControlPeer::ControlPeer(std::optional<net::testing::KeyPair> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port; port() reads back the one chosen.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, since run() returns at once when it has no work.
  impl_->AcceptNext();
  impl_->thread = std::jthread([impl = impl_.get()] { impl->io.run(); });
}

ControlPeer::~ControlPeer() {
  // Posted because the acceptor and sessions belong to the io thread. Drop posts in turn, and
  // run() handles those closes too before it ends.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->stopping = true;
    error_code ec;
    impl->acceptor.close(ec);
    for (auto& s : impl->sessions) s->Drop();
  });
  // With the acceptor and every socket closed, run() runs out of work.
  impl_->thread.join();
  impl_->sessions.clear();
}

uint16_t ControlPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ControlPeer::origin() const {
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

void ControlPeer::SetStatus(int status) { impl_->status.store(status); }
int ControlPeer::upgrades() const { return impl_->upgrades.load(); }

std::shared_ptr<PeerSession> ControlPeer::Accept(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto r = impl_->accepted.Recv(ctx);
  cancel();
  if (!r.ok() || !r->has_value()) return nullptr;
  return std::move(**r);
}

std::string PeerSession::header(const std::string& lower_name) const {
  auto it = state_->upgrade.headers.find(lower_name);
  return it == state_->upgrade.headers.end() ? "" : it->second;
}

void PeerSession::Send(std::string text) {
  // Once the session is gone the lock gives null and the call does nothing.
  if (auto ops = ops_.lock()) ops->Send(std::move(text));
}

void PeerSession::Send(const boost::json::object& frame) { Send(base::json::Write(frame)); }

void PeerSession::Drop() {
  if (auto ops = ops_.lock()) ops->Drop();
}

std::optional<std::string> PeerSession::Next(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto r = state_->inbox.Recv(ctx);
  cancel();
  if (!r.ok() || !r->has_value()) return std::nullopt;
  return std::move(**r);
}

std::optional<boost::json::object> PeerSession::NextOf(std::string_view type,
                                                       std::chrono::milliseconds timeout) {
  // Fixed once, so skipped frames use up the same time: with 5 s and another frame after 2 s, 3 s
  // are left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto text = Next(left);
    if (!text) return std::nullopt;
    auto parsed = base::json::ParseObject(*text);
    // Frames of another type, or that do not parse, are dropped for good; a later NextOf cannot
    // find them.
    if (parsed.ok() && base::json::str(&*parsed, "Type") == type) return std::move(*parsed);
  }
}

bool PeerSession::WaitClosed(std::chrono::milliseconds timeout) const {
  return state_->closed.WaitUntil(std::chrono::steady_clock::now() + timeout);
}

}  // namespace zarn::transport::testing
