/*
 * Exercises the client against servers run inside the test process, mostly WsServer, whose
 * behaviour is chosen by the path in the URL: "/echo" sends messages back, "/silent" reads and
 * does not answer, "/deaf" stops reading after the upgrade, "/hang" leaves the upgrade unanswered.
 * A typical test dials through MustDial, drives the connection and checks which kind of error
 * comes back. Upper time bounds lie far above the waits they check, so they tell a prompt end from
 * a hang and do not measure exact timing.
 */
#include "core/net/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/net/testing/servers.h"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;
using base::SteadyClock;

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

std::string Url(const testing::WsServer& s, const std::string& path) {
  return "ws://127.0.0.1:" + std::to_string(s.port()) + path;
}

// Returns null after recording the failure, because EXPECT_TRUE does not end a test; callers stop
// with ASSERT_TRUE(ws) before using it.
std::unique_ptr<WebSocket> MustDial(const std::string& url, const DialOptions& opts = {}) {
  auto ws = WebSocket::Dial(Bg(), url, opts);
  EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text());
  return ws.ok() ? std::move(*ws) : nullptr;
}

// A connected loopback socket made the way a caller's dial step would.
base::Result<int> DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return base::Error("connect failed");
  }
  // Stays open on success: whoever receives the descriptor has to close it.
  return fd;
}

TEST(WebSocket, EchoesTextAndBinaryMessages) {
  testing::WsServer server;
  auto ws = MustDial(Url(server, "/echo"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText(Bg(), "你好").ok());
  auto text = ws->Read(Bg());
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_TRUE(text->text);
  EXPECT_EQ(text->data, "你好");
  // The explicit length keeps the leading zero byte, where a plain literal would give an empty
  // string. 0xff is not valid UTF-8, so these bytes fit only a binary message.
  std::string bytes("\x00\x01\xff", 3);
  ASSERT_TRUE(ws->WriteBinary(Bg(), bytes).ok());
  auto bin = ws->Read(Bg());
  ASSERT_TRUE(bin.ok());
  EXPECT_FALSE(bin->text);
  EXPECT_EQ(bin->data, bytes);
}

// Three writers of 200 messages each make 600 echoes on one connection, read by the main thread
// meanwhile. writers is declared after ws, so its threads are joined before the connection goes.
TEST(WebSocket, ReaderAndWritersRunConcurrently) {
  testing::WsServer server;
  auto ws = MustDial(Url(server, "/echo"));
  ASSERT_TRUE(ws);
  constexpr int kPerWriter = 200;
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&ws, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_TRUE(ws->WriteText(Bg(), std::to_string(w) + ":" + std::to_string(i)).ok());
      }
    });
  }
  std::vector<int> next(3, 0);
  for (int n = 0; n < 3 * kPerWriter; ++n) {
    // The deadline turns a lost message into a failure after 10 s instead of a hang.
    auto msg = ws->Read(Bg(), SteadyClock::now() + 10s);
    ASSERT_TRUE(msg.ok()) << msg.error().text();
    // One digit is enough for writers 0 to 2: "2:17" gives w = 2 and has to arrive when next[2] is
    // 17.
    int w = msg->data[0] - '0';
    // Each writer's messages arrive whole and in its order.
    EXPECT_EQ(msg->data, std::to_string(w) + ":" + std::to_string(next[w]));
    ++next[w];
  }
}

TEST(WebSocket, SendsExtraHeadersTargetAndSubprotocols) {
  testing::WsServer server;
  DialOptions opts;
  opts.headers = {
      {"Authorization", "Bearer t0k"}, {"X-Device-ID", "abc"}, {"User-Agent", "zarn-test"}};
  opts.subprotocols = {"chat", "json"};
  auto ws = MustDial(Url(server, "/echo?x=1&y=2"), opts);
  ASSERT_TRUE(ws);
  // The server records a request before it answers, so the record is complete once the dial has
  // returned.
  testing::Seen seen = server.last();
  EXPECT_EQ(seen.target, "/echo?x=1&y=2");
  EXPECT_EQ(seen.headers["authorization"], "Bearer t0k");
  EXPECT_EQ(seen.headers["x-device-id"], "abc");
  EXPECT_EQ(seen.headers["user-agent"], "zarn-test");
  EXPECT_EQ(seen.headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.headers["sec-websocket-protocol"], "chat, json");
  EXPECT_EQ(ws->subprotocol(), "chat");
}

TEST(WebSocket, RefusesBadUrlsAndHeaders) {
  // The URLs fail in turn on scheme, empty host, user info, fragment, port 0 and syntax.
  for (const char* url : {"http://127.0.0.1:1/", "ws://", "ws://u:p@127.0.0.1:1/",
                          "ws://127.0.0.1:1/#f", "ws://127.0.0.1:0/", "not a url"}) {
    auto ws = WebSocket::Dial(Bg(), url, {});
    ASSERT_FALSE(ws.ok()) << url;
    EXPECT_TRUE(base::Is(ws.error(), kErrBadUrl)) << url << ": " << ws.error().text();
  }
  testing::WsServer server;
  for (Header bad :
       {Header{"Upgrade", "h2c"}, Header{"X-A", "v\r\nInjected: 1"}, Header{"", "v"}}) {
    DialOptions opts;
    opts.headers = {bad};
    EXPECT_FALSE(WebSocket::Dial(Bg(), Url(server, "/echo"), opts).ok()) << bad.name;
  }
  // Zero shows that the three header cases were refused before a request went out.
  EXPECT_EQ(server.requests(), 0);
}

TEST(WebSocket, ReportsTheStatusOfARefusedUpgrade) {
  testing::WsServer server;
  for (int status : {401, 403, 500}) {
    auto ws = WebSocket::Dial(Bg(), Url(server, "/reject/" + std::to_string(status)), {});
    ASSERT_FALSE(ws.ok());
    EXPECT_TRUE(base::Is(ws.error(), kErrHandshake)) << ws.error().text();
    const auto* st = base::As<HandshakeStatus>(ws.error());
    ASSERT_NE(st, nullptr) << ws.error().text();
    EXPECT_EQ(st->status, status);
  }
}

TEST(WebSocket, DialFailsWhenNothingListens) {
  uint16_t port;
  {
    // Borrows a free port: once this server is destroyed, nothing listens there and the connect is
    // refused.
    testing::WsServer gone;
    port = gone.port();
  }
  auto ws = WebSocket::Dial(Bg(), "ws://127.0.0.1:" + std::to_string(port) + "/", {});
  ASSERT_FALSE(ws.ok());
  EXPECT_TRUE(base::Is(ws.error(), kErrDial)) << ws.error().text();
  // No HTTP answer was received, so there is no status to carry.
  EXPECT_EQ(base::As<HandshakeStatus>(ws.error()), nullptr);
}

TEST(WebSocket, HandshakeTimeOutAndContextEndTheDial) {
  testing::WsServer server;
  DialOptions opts;
  opts.handshake_timeout = 150ms;
  auto start = SteadyClock::now();
  // The server takes the request and stays quiet, so the deadline passes during the upgrade, after
  // TCP has connected.
  auto timed = WebSocket::Dial(Bg(), Url(server, "/hang"), opts);
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(base::Is(timed.error(), kErrTimeout)) << timed.error().text();
  EXPECT_FALSE(base::IsContextError(timed.error()));
  EXPECT_LT(SteadyClock::now() - start, 3s);

  base::ScopedContext ctx(base::WithCancel(Bg()));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  // Runs with the default 12 s time-out, so the cancel after 50 ms comes first.
  auto canceled = WebSocket::Dial(ctx, Url(server, "/hang"), {});
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(base::Is(canceled.error(), base::kCanceled)) << canceled.error().text();
}

TEST(WebSocket, EnforcesTheReadLimit) {
  testing::WsServer server;
  struct Case {
    size_t size;
    bool ok;
  };
  // The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not.
  for (Case c : {Case{1000, true}, Case{1001, false}}) {
    auto ws = MustDial(Url(server, "/big/" + std::to_string(c.size)));
    ASSERT_TRUE(ws);
    // Takes effect although the server may have sent the message already, since the client starts
    // reading a message only when Read is called.
    ws->SetReadLimit(1000);
    auto msg = ws->Read(Bg(), SteadyClock::now() + 10s);
    EXPECT_EQ(msg.ok(), c.ok) << c.size;
    if (msg.ok()) {
      EXPECT_EQ(msg->data.size(), c.size);
    } else {
      EXPECT_TRUE(base::Is(msg.error(), kErrMessageTooBig)) << msg.error().text();
      EXPECT_TRUE(base::Is(ws->Read(Bg(), SteadyClock::now() + 10s).error(), kErrClosed));
    }
  }
}

TEST(WebSocket, ReadEndsAtItsDeadlineOrContext) {
  testing::WsServer server;
  {
    auto ws = MustDial(Url(server, "/silent"));
    ASSERT_TRUE(ws);
    auto start = SteadyClock::now();
    auto msg = ws->Read(Bg(), start + 100ms);
    ASSERT_FALSE(msg.ok());
    EXPECT_TRUE(base::Is(msg.error(), kErrTimeout)) << msg.error().text();
    EXPECT_GE(SteadyClock::now() - start, 100ms);
    EXPECT_LT(SteadyClock::now() - start, 3s);
    // The cut read leaves the connection closed.
    EXPECT_TRUE(base::Is(ws->WriteText(Bg(), "x").error(), kErrClosed));
  }
  {
    auto ws = MustDial(Url(server, "/silent"));
    ASSERT_TRUE(ws);
    // Here the context holds the limit, not the deadline argument, so the context's own error
    // comes back and not kErrTimeout.
    base::ScopedContext ctx(base::WithTimeout(Bg(), 100ms));
    auto msg = ws->Read(ctx);
    ASSERT_FALSE(msg.ok());
    EXPECT_TRUE(base::Is(msg.error(), base::kDeadlineExceeded)) << msg.error().text();
  }
}

TEST(WebSocket, CloseFromAnotherThreadEndsABlockedRead) {
  testing::WsServer server;
  auto ws = MustDial(Url(server, "/silent"));
  ASSERT_TRUE(ws);
  std::atomic<bool> ended{false};
  base::Status result;
  std::jthread reader([&] {
    auto r = ws->Read(Bg());
    result = r.ok() ? base::Ok() : base::Status(r.error());
    ended = true;
  });
  // Gives the reader time to block; ended still being false shows that it waits.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended);
  auto closed_at = SteadyClock::now();
  ws->Close();
  // Joined before result is read, because result is a plain variable that the reader writes.
  reader.join();
  EXPECT_LT(SteadyClock::now() - closed_at, 1s);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(base::Is(result.error(), kErrClosed)) << result.error().text();
  EXPECT_TRUE(base::Is(ws->WriteText(Bg(), "late").error(), kErrClosed));
  ws->Close();  // idempotent
}

TEST(WebSocket, WriteEndsAtItsDeadlineWhenThePeerStopsReading) {
  testing::WsServer server;
  auto ws = MustDial(Url(server, "/deaf"));
  ASSERT_TRUE(ws);
  // 64 << 20 is 67,108,864 bytes, more than the socket buffers are expected to take in, so the
  // write stalls against a peer that does not read.
  std::string big(64 << 20, 'z');
  auto start = SteadyClock::now();
  base::Status st = ws->WriteBinary(Bg(), big, start + 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), kErrTimeout)) << st.error().text();
  EXPECT_LT(SteadyClock::now() - start, 3s);
}

TEST(WebSocket, ClosesGracefullyAndSeesThePeersClose) {
  testing::WsServer server;
  auto ws = MustDial(Url(server, "/echo"));
  ASSERT_TRUE(ws);
  base::ScopedContext ctx(base::WithTimeout(Bg(), 5s));
  // The echo session is inside a read, where Beast answers the close frame, so Shutdown gets the
  // peer's reply without waiting for the 5 s to pass.
  EXPECT_TRUE(ws->Shutdown(ctx).ok());
  EXPECT_TRUE(base::Is(ws->Read(ctx).error(), kErrClosed));

  auto closing = MustDial(Url(server, "/close"));
  ASSERT_TRUE(closing);
  auto msg = closing->Read(ctx);
  ASSERT_FALSE(msg.ok());
  EXPECT_TRUE(base::Is(msg.error(), kErrClosed)) << msg.error().text();
}

// The options name a proxy, but the caller's dial step takes precedence. The host name need not
// resolve, as the step ignores it and connects to the local server.
TEST(WebSocket, UsesTheCallersDialStepAndNoProxy) {
  testing::WsServer server;
  testing::ConnectProxy proxy(server.port());
  std::vector<std::string> dialled;
  DialOptions opts;
  opts.proxy_env = ProxyEnv{"http://127.0.0.1:" + std::to_string(proxy.port()), "", "", false};
  opts.dial = [&](const base::Context& ctx, const std::string& host,
                  uint16_t port) -> base::Result<int> {
    dialled.push_back(host + ":" + std::to_string(port));
    return DialLoopback(server.port());
  };
  auto ws = MustDial("ws://shared.zarn.test:4242/echo", opts);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText(Bg(), "via dial").ok());
  auto msg = ws->Read(Bg());
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->data, "via dial");
  EXPECT_EQ(dialled, std::vector<std::string>{"shared.zarn.test:4242"});
  EXPECT_TRUE(proxy.targets().empty());
  EXPECT_EQ(server.last().headers["host"], "shared.zarn.test:4242");

  // Static storage lets the lambda below use it without a capture.
  static constexpr base::Sentinel kOwnerWrong{"owner check failed"};
  opts.dial = [](const base::Context&, const std::string&, uint16_t) -> base::Result<int> {
    return base::Error(kOwnerWrong);
  };
  auto refused = WebSocket::Dial(Bg(), "ws://shared.zarn.test:4242/echo", opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), kErrDial));
  // Wrapping keeps the caller's own error findable beneath kErrDial.
  EXPECT_TRUE(base::Is(refused.error(), kOwnerWrong));
}

TEST(WebSocket, PlainConnectionsTunnelThroughTheProxyToo) {
  testing::WsServer server;
  testing::ConnectProxy proxy(server.port());
  DialOptions opts;
  opts.proxy_env = ProxyEnv{"127.0.0.1:" + std::to_string(proxy.port()), "", "", false};
  // The name is never looked up: only the proxy sees it.
  auto chosen = ProxyFor(*opts.proxy_env, "ws", "ws.zarn.test", 8080);
  // Stops here if the proxy would not be picked, since the dial would then try to look up the
  // name.
  ASSERT_TRUE(chosen.ok() && *chosen);
  auto ws = MustDial("ws://ws.zarn.test:8080/echo", opts);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText(Bg(), "tunnelled").ok());
  auto msg = ws->Read(Bg());
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->data, "tunnelled");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"ws.zarn.test:8080"});
}

}  // namespace
}  // namespace zarn::net
