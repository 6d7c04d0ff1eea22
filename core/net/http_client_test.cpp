/*
 * Runs Fetch end to end over loopback against a plain and a TLS server that the fixture starts
 * afresh for each test. The tests take their settings from Options(), make the call and check the
 * response or its error. Where it matters what was sent, they also read the server's record of the
 * last request it saw.
 */
#include "core/net/http_client.h"

#include <gtest/gtest.h>

#include "core/net/testing/certs.h"
#include "core/net/testing/servers.h"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;

const base::Context& Bg() {
  // The static keeps the returned reference valid for the whole run.
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

class HttpClient : public ::testing::Test {
 protected:
  HttpOptions Options() const {
    HttpOptions opts;
    opts.root_pem = ca_.pem();
    // A proxy set in the environment of the test machine would otherwise take the loopback
    // requests.
    opts.use_env_proxy = false;
    return opts;
  }
  // The host can be varied so that one server is reached under two names, which the credentials
  // test needs.
  std::string Plain(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(plain_.port()) + path;
  }

  // Must stay above secure_, whose initializer has this CA issue its certificate.
  testing::TestCa ca_;
  testing::WsServer plain_;
  testing::WsServer secure_{ca_.Issue({"localhost", "feed.zarn.test"}, {})};
};

TEST_F(HttpClient, SendsMethodHeadersAndBodyOverTls) {
  HttpRequest req{"POST",
                  "https://localhost:" + std::to_string(secure_.port()) + "/http/echo",
                  {{"Authorization", "Bearer x"}, {"Content-Type", "application/json"}},
                  "{\"a\":1}"};
  auto res = Fetch(Bg(), req, Options());
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // The echo is the method, a space and the body: 5 + 7 = 12 bytes, the content-length expected
  // below.
  EXPECT_EQ(res->body, "POST {\"a\":1}");
  EXPECT_EQ(res->header("content-length"), std::optional<std::string>("12"));
  testing::Seen seen = secure_.last();
  EXPECT_EQ(seen.headers["authorization"], "Bearer x");
  EXPECT_EQ(seen.sni, "localhost");

  // The call has to end without waiting for the 100 bytes that a GET of this path would bring.
  auto head = Fetch(Bg(), {"HEAD", Plain("/http/big/100"), {}, ""}, Options());
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  auto missing = Fetch(Bg(), {"GET", Plain("/nothing"), {}, ""}, Options());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClient, LimitsTheBody) {
  HttpOptions opts = Options();
  // The limit is inclusive: 1000 bytes fit and 1001 fail.
  opts.body_limit = 1000;
  auto fits = Fetch(Bg(), {"GET", Plain("/http/big/1000"), {}, ""}, opts);
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->body.size(), 1000u);
  auto over = Fetch(Bg(), {"GET", Plain("/http/big/1001"), {}, ""}, opts);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(base::Is(over.error(), kErrBodyTooBig)) << over.error().text();
}

TEST_F(HttpClient, FollowsRedirectsOnlyWhenAskedAndWithinBounds) {
  HttpOptions opts = Options();
  // max_redirects is still zero here, so the 302 itself comes back.
  auto kept = Fetch(Bg(), {"GET", Plain("/http/redirect/302/http/echo"), {}, ""}, opts);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), std::optional<std::string>("/http/echo"));

  opts.max_redirects = 3;
  struct Case {
    const char* method;
    int status;
    const char* want_body;
  };
  // A 303 turns POST into GET and drops "data", leaving "GET " with its trailing space; a 307
  // repeats both method and body.
  for (Case c :
       {Case{"POST", 303, "GET "}, Case{"POST", 307, "POST data"}, Case{"HEAD", 302, ""}}) {
    std::string url = Plain("/http/redirect/" + std::to_string(c.status) + "/http/echo");
    auto res = Fetch(Bg(), {c.method, url, {}, "data"}, opts);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 200) << c.status;
    EXPECT_EQ(res->body, c.want_body) << c.status;
    EXPECT_EQ(res->url, Plain("/http/echo"));
  }

  // Each answer peels one redirect off the path, so three are followed before the echo. That just
  // fits a limit of 3, and fails below with 2.
  auto loop = Fetch(
      Bg(),
      {"GET", Plain("/http/redirect/302/http/redirect/302/http/redirect/302/http/echo"), {}, ""},
      opts);
  ASSERT_TRUE(loop.ok()) << loop.error().text();
  opts.max_redirects = 2;
  auto too_many = Fetch(
      Bg(),
      {"GET", Plain("/http/redirect/302/http/redirect/302/http/redirect/302/http/echo"), {}, ""},
      opts);
  ASSERT_FALSE(too_many.ok());
  EXPECT_TRUE(base::Is(too_many.error(), kErrHttp));
}

TEST_F(HttpClient, DropsCredentialsWhenARedirectLeavesTheHost) {
  HttpOptions opts = Options();
  opts.max_redirects = 1;
  HttpRequest req{"GET",
                  Plain("/http/goto?" + Plain("/http/echo", "localhost")),
                  {{"Authorization", "Bearer x"}, {"X-Keep", "1"}},
                  ""};
  auto res = Fetch(Bg(), req, opts);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  testing::Seen seen = plain_.last();
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
  EXPECT_EQ(seen.headers["x-keep"], "1");
}

TEST_F(HttpClient, TunnelsThroughTheProxyAndTimesOut) {
  testing::ConnectProxy proxy(secure_.port());
  HttpOptions opts = Options();
  // An explicit proxy_env is used even though Options() turns use_env_proxy off. The target name
  // needs no local lookup, because only the proxy's host is resolved here.
  opts.proxy_env = ProxyEnv{"", "127.0.0.1:" + std::to_string(proxy.port()), "", false};
  auto res = Fetch(Bg(), {"GET", "https://feed.zarn.test/http/echo", {}, ""}, opts);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "GET ");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"feed.zarn.test:443"});

  HttpOptions quick = Options();
  // Short enough to keep the test quick; the default would wait 30 seconds.
  quick.timeout = 150ms;
  auto hung = Fetch(Bg(), {"GET", Plain("/hang"), {}, ""}, quick);
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(base::Is(hung.error(), kErrTimeout)) << hung.error().text();
}

}  // namespace
}  // namespace zarn::net
