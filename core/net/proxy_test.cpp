#include "core/net/proxy.h"

#include <gtest/gtest.h>

#include "core/net/testing/env_guard.h"

namespace zarn::net {
namespace {

struct BypassCase {
  const char* no_proxy;
  const char* host;
  uint16_t port;
  bool direct;
};

TEST(NoProxy, MatchesGoForms) {
  const BypassCase cases[] = {
      {"", "example.com", 443, false},
      {"*", "example.com", 443, true},
      {"*", "10.1.2.3", 80, true},
      {"other.org,*", "example.com", 443, true},
      // A name matches itself and its subdomains, never a longer name.
      {"example.com", "example.com", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      {"example.com", "example.com.evil.net", 443, false},
      // A leading "." or "*." matches subdomains only.
      {".example.com", "example.com", 443, false},
      {".example.com", "www.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      {"*.example.com", "www.example.com", 443, true},
      // Case, spaces, empty and malformed entries.
      {"EXAMPLE.com", "Www.Example.COM", 443, true},
      {" other.org , example.com ", "example.com", 443, true},
      {",,:80,", "example.com", 80, false},
      // Ports on names.
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 443, false},
      {"example.com:", "example.com", 443, true},
      // Addresses, with and without ports.
      {"1.2.3.4", "1.2.3.4", 8443, true},
      {"1.2.3.4", "1.2.3.5", 8443, false},
      {"1.2.3.4:80", "1.2.3.4", 80, true},
      {"1.2.3.4:80", "1.2.3.4", 443, false},
      {"1.2.3.4", "::ffff:1.2.3.4", 443, true},
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 80, false},
      // CIDR ranges ignore ports.
      {"10.0.0.0/8", "10.200.0.1", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "::ffff:10.0.0.9", 443, true},
      {"192.168.1.77/24", "192.168.1.1", 443, true},
      {"2001:db8::/32", "2001:db8:ffff::5", 443, true},
      {"2001:db8::/32", "2001:db9::1", 443, false},
      {"10.0.0.0/8", "10.example.com", 443, false},
      // Names never match an address target.
      {"3.4", "1.2.3.4", 443, false},
      // Loopback is always direct, whatever NO_PROXY says.
      {"", "localhost", 80, true},
      {"", "LocalHost", 80, true},
      {"", "127.0.0.1", 80, true},
      {"", "127.45.6.7", 80, true},
      {"", "::1", 80, true},
      {"", "::ffff:127.0.0.1", 80, true},
      {"", "localhost.example.com", 80, false},
      {"", "128.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BypassProxy(c.no_proxy, c.host, c.port), c.direct)
        << "NO_PROXY=\"" << c.no_proxy << "\" host " << c.host << ":" << c.port;
  }
}

struct ProxyCase {
  const char* scheme;
  const char* host;
  const char* http_proxy;
  const char* https_proxy;
  // Expected proxy as scheme://host:port, or "" for none.
  const char* want;
};

TEST(ProxyFor, ChoosesByTargetSchemeAndReadsValuesAsGo) {
  const ProxyCase cases[] = {
      {"wss", "example.com", "http://plain:1", "http://secure:2", "http://secure:2"},
      {"https", "example.com", "http://plain:1", "http://secure:2", "http://secure:2"},
      {"ws", "example.com", "http://plain:1", "http://secure:2", "http://plain:1"},
      {"HTTP", "example.com", "http://plain:1", "", "http://plain:1"},
      {"wss", "example.com", "http://plain:1", "", ""},
      {"ftp", "example.com", "http://plain:1", "http://secure:2", ""},
      // No scheme means http://; default ports by the proxy's scheme.
      {"wss", "example.com", "", "proxy.corp:3128", "http://proxy.corp:3128"},
      {"wss", "example.com", "", "10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"wss", "example.com", "", "proxy.corp", "http://proxy.corp:80"},
      {"wss", "example.com", "", "https://proxy.corp", "https://proxy.corp:443"},
      {"wss", "example.com", "", "socks5://proxy.corp", "socks5://proxy.corp:1080"},
      {"wss", "example.com", "", "http://[fd00::1]:8080", "http://fd00::1:8080"},
      // Loopback targets never use one.
      {"wss", "127.0.0.1", "", "http://secure:2", ""},
      {"ws", "localhost", "http://plain:1", "", ""},
      {"wss", "::1", "", "http://secure:2", ""},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    env.http_proxy = c.http_proxy;
    env.https_proxy = c.https_proxy;
    auto got = ProxyFor(env, c.scheme, c.host, 443);
    ASSERT_TRUE(got.ok()) << c.scheme << " " << c.host;
    std::string text;
    if (*got) text = (*got)->scheme + "://" + (*got)->host + ":" + std::to_string((*got)->port);
    EXPECT_EQ(text, c.want) << c.scheme << "://" << c.host << " http=" << c.http_proxy
                            << " https=" << c.https_proxy;
  }
}

TEST(ProxyFor, DecodesUserInformation) {
  ProxyEnv env;
  env.https_proxy = "http://us%40er:p%3Ass@proxy.corp:8080";
  auto got = ProxyFor(env, "wss", "example.com", 443);
  ASSERT_TRUE(got.ok() && *got);
  ASSERT_TRUE((*got)->user.has_value());
  EXPECT_EQ(*(*got)->user, "us@er");
  EXPECT_EQ((*got)->password, "p:ss");

  env.https_proxy = "http://proxy.corp:8080";
  got = ProxyFor(env, "wss", "example.com", 443);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_FALSE((*got)->user.has_value());
}

TEST(ProxyFor, AppliesNoProxy) {
  ProxyEnv env;
  env.https_proxy = "http://proxy.corp:8080";
  env.no_proxy = ".internal.corp";
  auto direct = ProxyFor(env, "wss", "api.internal.corp", 443);
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE(*direct);
  auto proxied = ProxyFor(env, "wss", "example.com", 443);
  ASSERT_TRUE(proxied.ok());
  EXPECT_TRUE(*proxied);
}

TEST(ProxyFor, RefusesHttpProxyUnderCgi) {
  ProxyEnv env;
  env.http_proxy = "http://proxy.corp:8080";
  env.https_proxy = "http://proxy.corp:8080";
  env.cgi = true;
  EXPECT_FALSE(ProxyFor(env, "ws", "example.com", 80).ok());
  auto https = ProxyFor(env, "wss", "example.com", 443);
  ASSERT_TRUE(https.ok());
  EXPECT_TRUE(*https);
}

TEST(ProxyEnv, UpperCaseWinsUnlessEmpty) {
  testing::EnvGuard env;
  env.Set("HTTPS_PROXY", "http://upper:1");
  env.Set("https_proxy", "http://lower:1");
  env.Set("HTTP_PROXY", "");
  env.Set("http_proxy", "http://lower:2");
  env.Set("NO_PROXY", nullptr);
  env.Set("no_proxy", "a.example");
  env.Set("REQUEST_METHOD", nullptr);
  ProxyEnv got = ProxyEnv::FromEnvironment();
  EXPECT_EQ(got.https_proxy, "http://upper:1");
  EXPECT_EQ(got.http_proxy, "http://lower:2");
  EXPECT_EQ(got.no_proxy, "a.example");
  EXPECT_FALSE(got.cgi);
  env.Set("REQUEST_METHOD", "GET");
  EXPECT_TRUE(ProxyEnv::FromEnvironment().cgi);
}

}  // namespace
}  // namespace zarn::net
