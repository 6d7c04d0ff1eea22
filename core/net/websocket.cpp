/*
 * Runs one client connection whose socket work happens on a single io thread while callers block.
 * Dial checks the URL and headers, then connects and upgrades under one deadline. After that a
 * read, write or shutdown wraps its request in an Op and hands it to Run, which posts it to the io
 * thread; Enqueue queues it, Pump starts it, and the stream's callback stores the result and sets
 * done, which wakes the caller. The queues and flags need no lock because only that thread touches
 * them. A stream error or the abort of a running op leads to Fail, after which no new op starts.
 */
#include "core/net/websocket.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <deque>

#include "core/net/internal/connector.h"
#include "core/net/internal/io_thread.h"
#include "core/net/internal/ws_stream.h"

namespace zarn::net {
namespace {

using internal::error_code;
namespace asio = boost::asio;

base::Error BadUrl(std::string_view url) {
  return base::Wrap(kErrBadUrl, base::Error(std::string(url)), "：");
}

bool IsReserved(std::string_view name) {
  static const char* const kReserved[] = {"Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"};
  for (const char* r : kReserved) {
    if (boost::beast::iequals(name, r)) return true;
  }
  return false;
}

// A CR or LF inside a value would end the header line and start another: "v\r\nX: 1" would send a
// second header X.
bool CleanHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// One Read, Write or Shutdown, shared by the caller and the io thread.
struct Op {
  enum Kind { kRead, kWrite, kClose } kind = kRead;
  bool text = false;              // write: the message kind; read: what came
  std::string_view data;          // write: the caller's bytes, alive while it waits
  uint16_t code = 1000;           // close
  boost::beast::flat_buffer buf;  // read
  // Set once the stream works on the op; from then on it stays at the front of its queue until its
  // callback pops it.
  bool started = false;           // io thread
  error_code ec;
  base::Event done;
};

}  // namespace

struct WebSocket::Impl {
  internal::IoThread io;  // destroyed last; ~Impl joins its thread first
  internal::Connector connector{io};
  std::unique_ptr<internal::WsStream> ws;
  std::string subprotocol;

  // Io thread only.
  std::deque<std::shared_ptr<Op>> reads, writes;
  bool reading = false, writing = false;
  bool failed = false;

  // Join runs before the members are destroyed, because handlers on the io thread still use them.
  ~Impl() {
    io.Post([this] { Fail(); });
    io.Join();
  }

  // Closes the socket once and ends the waiting ops. A started op is not ended here: closing makes
  // its stream call return an error, and its own callback finishes it. Without ws the dial is
  // still under way, so the connector is aborted instead.
  void Fail() {
    if (!failed) {
      failed = true;
      if (ws) {
        ws->CloseSocket();
      } else {
        connector.AbortOnIo();
      }
    }
    DropWaiting(reads);
    DropWaiting(writes);
  }

  static void DropWaiting(std::deque<std::shared_ptr<Op>>& q) {
    for (auto it = q.begin(); it != q.end();) {
      // A started op must stay, since its callback calls pop_front and would otherwise remove
      // another op or pop an empty queue.
      if ((*it)->started) {
        ++it;
        continue;
      }
      std::shared_ptr<Op> op = *it;
      it = q.erase(it);
      op->ec = asio::error::operation_aborted;
      op->done.Set();
    }
  }

  void Enqueue(const std::shared_ptr<Op>& op) {
    if (failed) {
      op->ec = asio::error::operation_aborted;
      op->done.Set();
      return;
    }
    (op->kind == Op::kRead ? reads : writes).push_back(op);
    Pump();
  }

  void Abort(const std::shared_ptr<Op>& op) {
    // The op may have finished between the end of the wait and this posted call.
    if (op->done.IsSet()) return;
    if (!op->started) {
      auto& q = op->kind == Op::kRead ? reads : writes;
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (*it == op) {
          q.erase(it);
          break;
        }
      }
      op->ec = asio::error::operation_aborted;
      op->done.Set();
      return;
    }
    Fail();  // a frame cut halfway leaves the stream unusable
  }

  // Starts at most one read and one write. Each callback frees its slot, records the result and
  // calls Pump again for the next op.
  void Pump() {
    if (failed) return;
    if (!reading && !reads.empty()) {
      std::shared_ptr<Op> op = reads.front();
      op->started = true;
      reading = true;
      ws->Read(op->buf, [this, op](error_code ec) {
        reading = false;
        reads.pop_front();
        op->ec = ec;
        op->text = ws->GotText();
        // Comes before done is set, so the connection already refuses new work when the caller
        // wakes.
        if (ec) Fail();
        op->done.Set();
        Pump();
      });
    }
    if (!writing && !writes.empty()) {
      std::shared_ptr<Op> op = writes.front();
      op->started = true;
      writing = true;
      auto finish = [this, op](error_code ec) {
        writing = false;
        writes.pop_front();
        op->ec = ec;
        // A close ends the connection even when it succeeds; ops queued behind it get
        // operation_aborted.
        if (ec || op->kind == Op::kClose) Fail();
        op->done.Set();
        Pump();
      };
      if (op->kind == Op::kClose) {
        ws->Close(op->code, finish);
      } else {
        ws->Write(op->text, asio::buffer(op->data.data(), op->data.size()), finish);
      }
    }
  }

  // Runs op and waits for it; the end of ctx or the deadline aborts it.
  base::Status Run(const base::Context& ctx, base::TimePoint deadline,
                   const std::shared_ptr<Op>& op) {
    io.Post([this, op] { Enqueue(op); });
    internal::WaitEnd end = internal::Await(ctx, deadline, op->done,
                                            [this, op] { io.Post([this, op] { Abort(op); }); });
    // An op that finished anyway keeps its result: a message read is not lost.
    if (!op->ec) return base::Ok();
    // The wait's own reason goes before op->ec, which after an abort holds just the cancellation.
    // A write cut at its deadline comes back as kErrTimeout this way.
    if (end == internal::WaitEnd::kContext) return *ctx.Err();
    if (end == internal::WaitEnd::kDeadline) return base::Error(kErrTimeout);
    return internal::StreamError(op->ec);
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::Context& ctx,
                                                         std::string_view url,
                                                         const DialOptions& opts) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return BadUrl(url);
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  bool tls;
  if (boost::beast::iequals(scheme, "wss")) {
    tls = true;
  } else if (boost::beast::iequals(scheme, "ws")) {
    tls = false;
  } else {
    return BadUrl(url);
  }
  if (u.encoded_host().empty() || u.has_userinfo() || u.has_fragment()) return BadUrl(url);
  // port_number() is 0 for an explicit 0 and for a number beyond 16 bits such as 70000, so both
  // are refused; an absent or empty port falls to the default below.
  if (u.has_port() && !u.port().empty() && u.port_number() == 0) return BadUrl(url);

  internal::Target target;
  target.tls = tls;
  // The address drops the brackets of an IPv6 literal, "::1" for "[::1]"; the Host header below
  // keeps them.
  target.host = u.host_address();
  target.port = u.port_number() != 0 ? u.port_number() : (tls ? 443 : 80);

  internal::Upgrade up;
  up.host = std::string(u.encoded_host_and_port());
  up.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) up.target += "?" + std::string(u.encoded_query());
  up.subprotocols = opts.subprotocols;
  for (const Header& h : opts.headers) {
    if (h.name.empty() || !CleanHeaderText(h.name) || !CleanHeaderText(h.value) ||
        IsReserved(h.name)) {
      return base::Error("无效的请求头：" + h.name);
    }
    if (boost::beast::iequals(h.name, "Host")) {
      up.host = h.value;  // as Go's client: the Host header names the virtual host
    } else {
      up.headers.push_back(h);
    }
  }

  // One fixed end point for Connect and Step, so time spent connecting is taken from the upgrade's
  // share.
  base::TimePoint deadline = opts.handshake_timeout.count() > 0
                                 ? base::SteadyClock::now() + opts.handshake_timeout
                                 : base::TimePoint::max();
  auto impl = std::make_unique<Impl>();
  ZARN_RETURN_IF_ERROR(impl->connector.Connect(ctx, deadline, target, opts));

  Impl* raw = impl.get();
  std::optional<base::Error> refused;
  std::string subprotocol;
  ZARN_RETURN_IF_ERROR(raw->connector.Step(
      ctx, deadline, [raw, &up, &refused, &subprotocol](std::shared_ptr<internal::Completion> c) {
        raw->ws = internal::MakeWsStream(std::move(raw->connector.transport()));
        raw->connector.set_lowest(&raw->ws->lowest());
        raw->ws->Handshake(
            up, [c, &refused, &subprotocol](std::optional<base::Error> err, std::string sub) {
              refused = std::move(err);
              subprotocol = std::move(sub);
              c->Finish({});
            });
      }));
  // The handshake callback calls Finish with no error even for a refused upgrade, so the refusal
  // arrives through this variable instead.
  if (refused) return *refused;
  impl->subprotocol = std::move(subprotocol);
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::SetReadLimit(size_t bytes) {
  impl_->io.Post([impl = impl_.get(), bytes] {
    if (impl->ws) impl->ws->SetReadLimit(bytes);
  });
}

base::Result<Message> WebSocket::Read(const base::Context& ctx, base::TimePoint deadline) {
  auto op = std::make_shared<Op>();
  op->kind = Op::kRead;
  ZARN_RETURN_IF_ERROR(impl_->Run(ctx, deadline, op));
  return Message{op->text, boost::beast::buffers_to_string(op->buf.data())};
}

base::Status WebSocket::WriteText(const base::Context& ctx, std::string_view data,
                                  base::TimePoint deadline) {
  auto op = std::make_shared<Op>();
  op->kind = Op::kWrite;
  op->text = true;
  op->data = data;
  return impl_->Run(ctx, deadline, op);
}

base::Status WebSocket::WriteBinary(const base::Context& ctx, std::string_view data,
                                    base::TimePoint deadline) {
  auto op = std::make_shared<Op>();
  op->kind = Op::kWrite;
  op->text = false;
  op->data = data;
  return impl_->Run(ctx, deadline, op);
}

void WebSocket::Close() {
  // Only posts the work, so the call can return before the socket is closed.
  impl_->io.Post([impl = impl_.get()] { impl->Fail(); });
}

base::Status WebSocket::Shutdown(const base::Context& ctx, uint16_t code) {
  auto op = std::make_shared<Op>();
  op->kind = Op::kClose;
  op->code = code;
  return impl_->Run(ctx, base::TimePoint::max(), op);
}

const std::string& WebSocket::subprotocol() const { return impl_->subprotocol; }

}  // namespace zarn::net
