/*
 * Puts Beast's WebSocket stream behind the WsStream interface, for plain TCP and for TLS, and maps
 * stream error codes to this library's errors. MakeWsStream moves the connected stream into a
 * wrapper that owns it from then on; Handshake must succeed before messages are read or written.
 * Each operation hands its result to the handler given with it, and StreamError also serves HTTP
 * writes.
 */
#include "core/net/internal/ws_stream.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/net/errors.h"

namespace zarn::net::internal {
namespace {

namespace websocket = beast::websocket;
namespace http = beast::http;

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

template <class Next>
class WsStreamImpl final : public WsStream {
 public:
  WsStreamImpl(std::shared_ptr<boost::asio::ssl::context> keep, Next&& next)
      : keep_(std::move(keep)), ws_(std::move(next)) {
    // Deadlines come from the callers; one message is one frame.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.auto_fragment(false);
  }

  beast::tcp_stream& lowest() override { return beast::get_lowest_layer(ws_); }

  // On success h gets no error and the subprotocol the server chose, empty when it named none. The
  // completion handler uses this and res_, so the object must outlive the pending handshake.
  void Handshake(const Upgrade& up, HandshakeHandler h) override {
    ws_.set_option(websocket::stream_base::decorator([up](websocket::request_type& req) {
      if (!up.subprotocols.empty())
        req.set(http::field::sec_websocket_protocol, Join(up.subprotocols));
      for (const Header& hd : up.headers) {
        // The first of a name replaces Beast's own (User-Agent); repeats add.
        bool seen = false;
        // Stops at hd itself by comparing addresses, so only earlier headers count. For "A: 1" and
        // "a: 2" the first is set and the second inserted, and both are sent.
        for (const Header& other : up.headers) {
          if (&other == &hd) break;
          if (beast::iequals(other.name, hd.name)) seen = true;
        }
        if (seen) {
          req.insert(hd.name, hd.value);
        } else {
          req.set(hd.name, hd.value);
        }
      }
    }));
    ws_.async_handshake(res_, up.host, up.target, [this, h = std::move(h)](error_code ec) {
      if (!ec) {
        h(std::nullopt, std::string(res_[http::field::sec_websocket_protocol]));
        return;
      }
      int status = res_.result_int();
      // The server answered with a status other than 101. For a 403 the text names HTTP 403, and
      // the attached HandshakeStatus carries the number for callers that branch on it.
      if (ec == websocket::error::upgrade_declined && status != 0) {
        std::string text =
            std::string(kErrHandshake.text) + "（HTTP " + std::to_string(status) + "）";
        h(base::Error(text, &kErrHandshake, std::nullopt,
                      std::make_shared<HandshakeStatus>(status)),
          "");
        return;
      }
      // Compares categories, not single codes, so every other WebSocket or HTTP protocol error
      // during the upgrade counts as a failed handshake, even codes that StreamError would report
      // as kErrClosed.
      if (ec.category() == websocket::make_error_code(websocket::error::no_upgrade).category() ||
          ec.category() == http::make_error_code(http::error::bad_version).category()) {
        h(base::Wrap(kErrHandshake, base::Error(ec.message()), "："), "");
        return;
      }
      h(StreamError(ec), "");
    });
  }

  void Read(beast::flat_buffer& buf, Handler h) override {
    ws_.async_read(buf, [h = std::move(h)](error_code ec, size_t) { h(ec); });
  }

  bool GotText() const override { return ws_.got_text(); }

  void Write(bool text, boost::asio::const_buffer data, Handler h) override {
    // Selects the type of the next message, so it must come before async_write. data is only a
    // view: the caller keeps the bytes alive and unchanged until h runs.
    ws_.text(text);
    ws_.async_write(data, [h = std::move(h)](error_code ec, size_t) { h(ec); });
  }

  void Close(uint16_t code, Handler h) override {
    ws_.async_close(websocket::close_reason(code), [h = std::move(h)](error_code ec) { h(ec); });
  }

  void SetReadLimit(size_t bytes) override { ws_.read_message_max(bytes); }

  // Pending operations then end with an error such as operation_aborted, which StreamError reports
  // as kErrClosed.
  void CloseSocket() override { beast::get_lowest_layer(ws_).close(); }

 private:
  std::shared_ptr<boost::asio::ssl::context> keep_;  // outlives ws_
  websocket::stream<Next> ws_;
  websocket::response_type res_;
};

}  // namespace

// Without t.tls, t.tcp must be set. The stream moves to a new address, so a pointer to the old
// one, such as the Connector's lowest stream, has to be replaced with lowest().
std::unique_ptr<WsStream> MakeWsStream(Transport&& t) {
  if (t.tls) {
    return std::make_unique<WsStreamImpl<TlsStream>>(std::move(t.tls_ctx), std::move(*t.tls));
  }
  return std::make_unique<WsStreamImpl<beast::tcp_stream>>(nullptr, std::move(*t.tcp));
}

base::Error StreamError(const error_code& ec) {
  namespace aerr = boost::asio::error;
  if (ec == websocket::error::message_too_big) return kErrMessageTooBig;
  // A close on this side (operation_aborted, bad_descriptor) and an end by the peer (eof,
  // connection_reset) give the same error, so callers cannot tell them apart by it.
  if (ec == websocket::error::closed || ec == aerr::operation_aborted ||
      ec == aerr::bad_descriptor || ec == aerr::eof || ec == aerr::connection_reset ||
      ec == aerr::broken_pipe || ec == aerr::not_connected ||
      ec == boost::asio::ssl::error::stream_truncated || ec == http::error::end_of_stream) {
    return kErrClosed;
  }
  return base::Wrap(kErrNetwork, base::Error(ec.message()), "：");
}

}  // namespace zarn::net::internal
