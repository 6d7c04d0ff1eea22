#include <gtest/gtest.h>

#include "core/net/testing/certs.h"
#include "core/net/testing/env_guard.h"
#include "core/net/testing/servers.h"
#include "core/net/websocket.h"

namespace zarn::net {
namespace {

using base::SteadyClock;
using namespace std::chrono_literals;

// The name the proxy tests dial: never looked up, only the proxy sees it.
constexpr const char* kProxiedName = "ws.zarn.test";

// Built on the first call and kept for the whole run, so the reference stays valid for calls that
// hold on to it.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

class WebSocketTls : public ::testing::Test {
 protected:
  // The environment's proxy is switched off so that the settings of the machine running the tests
  // cannot reroute a dial. Tests about proxies override this.
  DialOptions Trusting() const {
    DialOptions opts;
    opts.root_pem = ca_.pem();
    opts.use_env_proxy = false;
    return opts;
  }

  // The deadline turns a missing echo into a failure instead of a hang. ASSERT here leaves just
  // this helper; the calling test goes on.
  static void ExpectEcho(WebSocket& ws, const std::string& text) {
    ASSERT_TRUE(ws.WriteText(Bg(), text).ok());
    auto msg = ws.Read(Bg(), SteadyClock::now() + 10s);
    ASSERT_TRUE(msg.ok()) << msg.error().text();
    EXPECT_EQ(msg->data, text);
  }

  // Declaration order matters: ca_ must exist before it issues the certificate for server_, and
  // server_ must be listening before port_ is read.
  testing::TestCa ca_;
  testing::WsServer server_{ca_.Issue({"localhost", kProxiedName}, {"127.0.0.1"})};
  std::string port_ = std::to_string(server_.port());
};

TEST_F(WebSocketTls, VerifiesTheServerAndSendsSni) {
  auto ws = WebSocket::Dial(Bg(), "wss://localhost:" + port_ + "/echo", Trusting());
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  ExpectEcho(**ws, "secure");
  EXPECT_EQ(server_.last().sni, "localhost");

  // An address is checked against the certificate's IP entries; no SNI for it.
  auto by_ip = WebSocket::Dial(Bg(), "wss://127.0.0.1:" + port_ + "/echo", Trusting());
  ASSERT_TRUE(by_ip.ok()) << by_ip.error().text();
  ExpectEcho(**by_ip, "by address");
  EXPECT_EQ(server_.last().sni, "");
}

TEST_F(WebSocketTls, RefusesServersItCannotVerify) {
  testing::TestCa other_ca;
  struct Case {
    const char* name;
    testing::KeyPair cert;
    const char* host;
    bool system_roots;
  };
  // Each row spoils one thing: the issuer, the name, the address entry or the client's roots. The
  // last certificate would pass with Trusting(); there it is the client that no longer knows the
  // CA.
  const Case cases[] = {
      {"self-signed", testing::TestCa::SelfSigned({"localhost"}, {"127.0.0.1"}), "localhost",
       false},
      {"another CA", other_ca.Issue({"localhost"}, {"127.0.0.1"}), "localhost", false},
      {"another name", ca_.Issue({"other.example"}, {}), "localhost", false},
      {"address not listed", ca_.Issue({"localhost"}, {}), "127.0.0.1", false},
      {"system roots", ca_.Issue({"localhost"}, {"127.0.0.1"}), "localhost", true},
  };
  for (const Case& c : cases) {
    // A new server per row, since each needs its own certificate, which also makes requests()
    // count this row alone.
    testing::WsServer server(c.cert);
    DialOptions opts = Trusting();
    if (c.system_roots) opts.root_pem.reset();
    auto ws = WebSocket::Dial(
        Bg(), "wss://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/echo", opts);
    ASSERT_FALSE(ws.ok()) << c.name;
    // The same error must match the narrow kind and the wider TLS kind, so callers can test for
    // either.
    EXPECT_TRUE(base::Is(ws.error(), kErrCertificate)) << c.name << ": " << ws.error().text();
    EXPECT_TRUE(base::Is(ws.error(), kErrTls)) << c.name;
    // Zero requests shows that the dial stopped in the TLS handshake, before the HTTP upgrade was
    // sent.
    EXPECT_EQ(server.requests(), 0) << c.name;
  }
}

TEST_F(WebSocketTls, ReportsTheUpgradeStatusOverTls) {
  auto ws = WebSocket::Dial(Bg(), "wss://localhost:" + port_ + "/reject/401", Trusting());
  ASSERT_FALSE(ws.ok());
  // TLS succeeds here, so the error must carry the HTTP status of the refused upgrade, which
  // callers extract by type.
  const auto* st = base::As<HandshakeStatus>(ws.error());
  ASSERT_NE(st, nullptr) << ws.error().text();
  EXPECT_EQ(st->status, 401);
}

TEST_F(WebSocketTls, ReachesTheServerThroughAConnectTunnel) {
  struct Case {
    const char* name;
    std::optional<std::string> credentials;  // the proxy's
    std::string userinfo;                    // in the proxy URL
  };
  // The password holds a space, which the proxy URL must write as %20. The proxy expects "user:pa
  // ss", so the second row passes only if the userinfo is decoded before it is sent.
  const Case cases[] = {
      {"open proxy", std::nullopt, ""},
      {"basic auth", "user:pa ss", "user:pa%20ss@"},
  };
  for (const Case& c : cases) {
    testing::ConnectProxy proxy(server_.port(), c.credentials);
    DialOptions opts = Trusting();
    // Settings given here apply although use_env_proxy is still false, so the test needs no
    // process-wide variables.
    opts.proxy_env = ProxyEnv{
        "", "http://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.port()), "", false};
    // Checked separately so that a failure to choose the proxy is not mistaken for a failure of
    // the tunnel.
    auto chosen = ProxyFor(*opts.proxy_env, "wss", kProxiedName, 443);
    ASSERT_TRUE(chosen.ok() && *chosen) << c.name;
    auto ws = WebSocket::Dial(Bg(), "wss://" + std::string(kProxiedName) + "/echo", opts);
    ASSERT_TRUE(ws.ok()) << c.name << ": " << ws.error().text();
    ExpectEcho(**ws, c.name);
    // The URL names no port, so the CONNECT target must gain the wss default, 443. The echo still
    // comes from server_, whose port the proxy was given.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{std::string(kProxiedName) + ":443"})
        << c.name;
    // TLS runs end to end inside the tunnel: SNI names the dialled host, not the proxy.
    EXPECT_EQ(server_.last().sni, kProxiedName) << c.name;
  }
}

TEST_F(WebSocketTls, ARefusedTunnelIsADialFailureWithoutUpgradeStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> credentials;
    // Zero forces no refusal: the first row's 407 comes from the credentials the dial leaves out,
    // while the second row makes the proxy answer 403.
    int refuse;
    int want_status;
  };
  const Case cases[] = {
      {"missing credentials", "user:secret", 0, 407},
      {"forbidden", std::nullopt, 403, 403},
  };
  for (const Case& c : cases) {
    testing::ConnectProxy proxy(server_.port(), c.credentials, c.refuse);
    DialOptions opts = Trusting();
    // No scheme in front of the address this time; such a value must still be taken as a proxy.
    opts.proxy_env = ProxyEnv{"", "127.0.0.1:" + std::to_string(proxy.port()), "", false};
    auto ws = WebSocket::Dial(Bg(), "wss://" + std::string(kProxiedName) + "/echo", opts);
    ASSERT_FALSE(ws.ok()) << c.name;
    EXPECT_TRUE(base::Is(ws.error(), kErrDial)) << c.name << ": " << ws.error().text();
    EXPECT_TRUE(base::Is(ws.error(), kErrProxy)) << c.name;
    // A proxy's 403 must not read as the server refusing the login.
    EXPECT_EQ(base::As<HandshakeStatus>(ws.error()), nullptr) << c.name;
    const auto* st = base::As<ProxyStatus>(ws.error());
    ASSERT_NE(st, nullptr) << c.name;
    EXPECT_EQ(st->status, c.want_status) << c.name;
    // server_ is shared by both rows, so the count must stay at zero throughout.
    EXPECT_EQ(server_.requests(), 0) << c.name;
  }
}

TEST_F(WebSocketTls, LoopbackTargetsNeverUseTheEnvironmentsProxy) {
  testing::ConnectProxy proxy(server_.port());
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testing::EnvGuard env;
  env.Set("HTTPS_PROXY", proxy_url.c_str());
  env.Set("HTTP_PROXY", proxy_url.c_str());
  // An inherited exemption list could let the last dial skip the proxy, so both spellings are
  // cleared.
  env.Set("NO_PROXY", nullptr);
  env.Set("no_proxy", nullptr);
  env.Set("REQUEST_METHOD", nullptr);
  DialOptions opts = Trusting();
  opts.use_env_proxy = true;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto ws = WebSocket::Dial(Bg(), "wss://" + std::string(host) + ":" + port_ + "/echo", opts);
    ASSERT_TRUE(ws.ok()) << host << ": " << ws.error().text();
    ExpectEcho(**ws, host);
  }
  EXPECT_TRUE(proxy.targets().empty());
  // The same environment does send other names through the proxy.
  auto proxied = WebSocket::Dial(Bg(), "wss://" + std::string(kProxiedName) + "/echo", opts);
  ASSERT_TRUE(proxied.ok()) << proxied.error().text();
  // Exactly one target: the two loopback dials before it added none.
  EXPECT_EQ(proxy.targets().size(), 1u);
}

}  // namespace
}  // namespace zarn::net
