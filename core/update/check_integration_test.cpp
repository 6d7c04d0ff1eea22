// The declaration fetched from a real HTTPS feed whose signer is outside
// the program (Node's Ed25519 over the payload it builds itself).
#include <gtest/gtest.h>

#include "core/net/http_client.h"
#include "core/net/testing/env_guard.h"
#include "core/update/errors.h"
#include "core/update/internal/staging.h"
#include "core/update/testing/feed_fixture.h"

namespace zarn::update {
namespace {

using testing::FeedTest;

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The layouts change the document's bytes but not its field values. The signed payload is rebuilt
// from the parsed fields, so the same outside signature has to pass for all four, and the
// resulting releases must be equal.
TEST_F(FeedTest, AcceptsTheOutsideSignatureHoweverTheDocumentIsWritten) {
  auto pkg = Offer({});
  std::optional<Release> first;
  for (const char* layout : {"canonical", "reversed", "spaced", "escaped"}) {
    // A fixed expiry, 4,000,000,000,000 ms or the year 2096, keeps the signed fields the same from
    // one layout to the next; an expiry taken from the clock would make the comparison with the
    // first release fail.
    feed_->Route({{"path", P("/feed.json")}, {"kind", "feed"}, {"package", P("/pkg")}, {"layout", layout},
                  {"release", {{"expiresAt", 4'000'000'000'000}}}});
    auto rel = net_.check(Bg(), cfg_);
    ASSERT_TRUE(rel.ok()) << layout << ": " << rel.error().text();
    EXPECT_EQ(rel->Version, "1.2.0");
    EXPECT_EQ(rel->SHA256, base::json::str(&pkg, "sha256"));
    EXPECT_EQ(rel->URL, feed_->Url("good", P("/pkg")));
    if (first) {
      EXPECT_EQ(*rel, *first) << layout;  // one signature for every layout
    }
    first = *rel;
  }
  // The server's own record shows what the client really sent: it asks for an unencoded and
  // uncached answer and names no referring page.
  auto seen = feed_->Events("request", P("/feed.json"));
  ASSERT_FALSE(seen.empty());
  const auto* headers = base::json::object(&seen.back(), "headers");
  EXPECT_EQ(base::json::str(headers, "accept-encoding"), "identity");
  EXPECT_EQ(base::json::str(headers, "cache-control"), "no-cache");
  EXPECT_EQ(base::json::Find(headers, "referer"), nullptr);
}

TEST_F(FeedTest, AnAmpersandVerifiesOnlyWhenTheSignerEscapedIt) {
  Offer({});
  const std::string url = feed_->Url("good", P("/pkg")) + "?a=1&b=2";
  for (const char* sign : {"canonical", "plain"}) {
    feed_->Route({{"path", P("/feed.json")}, {"kind", "feed"}, {"package", P("/pkg")}, {"sign", sign},
                  {"release", {{"url", url}}}});
    auto rel = net_.check(Bg(), cfg_);
    if (std::string(sign) == "canonical") {
      ASSERT_TRUE(rel.ok()) << rel.error().text();
      EXPECT_EQ(rel->URL, url);
    } else {
      ASSERT_FALSE(rel.ok());
      EXPECT_TRUE(base::Is(rel.error(), kErrSignature)) << rel.error().text();
    }
  }
}

// Each listener breaks one demand on the connection: a known issuer, the right name, a current
// certificate, or TLS 1.2. The refusal is a transfer error because it comes before any declaration
// is judged.
TEST_F(FeedTest, RefusesServersThatAreNotVerifiedTls12) {
  Offer({});
  for (const char* listener : {"selfsigned", "wrongname", "expired", "tls11"}) {
    cfg_.Source = feed_->Url(listener, P("/feed.json"));
    auto rel = net_.check(Bg(), cfg_);
    ASSERT_FALSE(rel.ok()) << listener;
    EXPECT_TRUE(base::Is(rel.error(), kErrTransfer)) << listener << ": " << rel.error().text();
  }
  // The system's store does not know the test CA either.
  cfg_.Source = feed_->Url("good", P("/feed.json"));
  // Check uses the system's roots, while net_.check accepts the fixture's CA. The last line
  // repeats the same address through net_ and succeeds, which shows that the refusal came from the
  // trust store and not from the feed.
  auto system = Check(Bg(), cfg_);
  ASSERT_FALSE(system.ok());
  EXPECT_TRUE(base::Is(system.error(), kErrTransfer));
  EXPECT_TRUE(net_.check(Bg(), cfg_).ok());
}

TEST_F(FeedTest, TakesOnlyAPlainOk) {
  Offer({});
  struct Case {
    const char* name;
    boost::json::object route;
  };
  // The first three routes serve a proper feed under another 2xx or 3xx status, so the status
  // alone must cause the refusal. The gzip case has status 200 and fails on its encoding.
  const Case cases[] = {
      {"304", {{"kind", "feed"}, {"package", P("/pkg")}, {"status", 304}}},
      {"204", {{"kind", "feed"}, {"package", P("/pkg")}, {"status", 204}}},
      {"206", {{"kind", "feed"}, {"package", P("/pkg")}, {"status", 206}}},
      {"404", {{"kind", "status"}, {"status", 404}}},
      {"gzip", {{"kind", "status"}, {"status", 200}, {"headers", {{"Content-Encoding", "gzip"}}}, {"body", "{}"}}},
  };
  for (const Case& c : cases) {
    boost::json::object route = c.route;
    route["path"] = P("/feed.json");
    feed_->Route(route);
    auto rel = net_.check(Bg(), cfg_);
    ASSERT_FALSE(rel.ok()) << c.name;
    EXPECT_TRUE(base::Is(rel.error(), kErrTransfer)) << c.name << ": " << rel.error().text();
  }
  // An upper-case IDENTITY is accepted as no encoding. The body {} is then read and refused as a
  // declaration, so the error kind shows that the transfer step was passed.
  feed_->Route({{"path", P("/feed.json")}, {"kind", "status"}, {"status", 200},
                {"headers", {{"Content-Encoding", "IDENTITY"}}}, {"body", "{}"}});
  EXPECT_TRUE(base::Is(net_.check(Bg(), cfg_).error(), kErrDeclaration));
}

TEST_F(FeedTest, FollowsAtMostThreeRedirectsWithinTheOrigin) {
  Offer({});
  // Builds a chain in which hop1 leads to the feed and each later hop leads to the one before it.
  // Starting at hop3 takes three redirects (hop3, hop2, hop1, feed); starting at hop4 takes four.
  for (int i = 1; i <= 4; ++i) {
    feed_->Route({{"path", P("/hop" + std::to_string(i))}, {"kind", "redirect"},
                  {"to", i == 1 ? P("/feed.json") : P("/hop" + std::to_string(i - 1))}});
  }
  cfg_.Source = feed_->Url("good", P("/hop3"));
  auto three = net_.check(Bg(), cfg_);
  EXPECT_TRUE(three.ok()) << three.error().text();

  // The feed was already requested by the three-hop check, so the count is compared with this
  // value and not with zero. An unchanged count shows that the fourth redirect was refused without
  // being followed.
  const int before = static_cast<int>(feed_->Events("request", P("/feed.json")).size());
  cfg_.Source = feed_->Url("good", P("/hop4"));
  auto four = net_.check(Bg(), cfg_);
  ASSERT_FALSE(four.ok());
  EXPECT_TRUE(base::Is(four.error(), kErrOrigin)) << four.error().text();
  EXPECT_EQ(static_cast<int>(feed_->Events("request", P("/feed.json")).size()), before);

  // One redirect is within the limit, so only the change of origin can cause this refusal.
  feed_->Route({{"path", P("/away")}, {"kind", "redirect"}, {"to", feed_->Url("other", P("/feed.json"))}});
  cfg_.Source = feed_->Url("good", P("/away"));
  auto away = net_.check(Bg(), cfg_);
  ASSERT_FALSE(away.ok());
  EXPECT_TRUE(base::Is(away.error(), kErrOrigin)) << away.error().text();
}

TEST_F(FeedTest, JudgesAtMost8192Bytes) {
  Offer({});
  struct Case {
    int pad;
    bool chunked;
    const base::Sentinel* want;
  };
  // The boundary is tried with and without a declared length. Without one, the client can find the
  // excess only by counting what it reads: 8192 bytes pass and 8193 do not.
  const Case cases[] = {{8192, false, nullptr}, {8192, true, nullptr}, {8193, false, &kErrDeclaration},
                        {8193, true, &kErrDeclaration}, {20000, true, &kErrDeclaration}};
  for (const Case& c : cases) {
    boost::json::object route{{"path", P("/feed.json")}, {"kind", "feed"}, {"package", P("/pkg")}, {"padTo", c.pad}};
    if (c.chunked) route["length"] = "none";
    feed_->Route(route);
    auto rel = net_.check(Bg(), cfg_);
    if (c.want == nullptr) {
      EXPECT_TRUE(rel.ok()) << c.pad << ": " << rel.error().text();
    } else {
      ASSERT_FALSE(rel.ok()) << c.pad;
      EXPECT_TRUE(base::Is(rel.error(), *c.want)) << c.pad << ": " << rel.error().text();
    }
  }
}

TEST_F(FeedTest, NeverGoesThroughAProxy) {
  if (!*own_) GTEST_SKIP() << "this machine's name does not resolve to an IPv4 address";
  Offer({});
  cfg_.Source = feed_->Url("named", P("/feed.json"), (*own_)->first);
  // The package address must use the same named listener as the source, or the declaration would
  // be refused for its origin before the proxy question is reached.
  feed_->Route({{"path", P("/feed.json")}, {"kind", "feed"}, {"package", P("/pkg")},
                {"release", {{"url", feed_->Url("named", P("/pkg"), (*own_)->first)}}}});
  net::testing::EnvGuard env;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(feed_->proxyPort());
  env.Set("HTTPS_PROXY", proxy.c_str());
  env.Set("https_proxy", proxy.c_str());
  // Both spellings are cleared, since an exemption inherited from the machine could keep clients
  // off the proxy and make the test pass for the wrong reason.
  env.Set("NO_PROXY", nullptr);
  env.Set("no_proxy", nullptr);
  const size_t before = feed_->ProxyConnects().size();
  auto rel = net_.check(Bg(), cfg_);
  ASSERT_TRUE(rel.ok()) << rel.error().text();
  // The download is run as well as the check, so the unchanged count covers both requests.
  auto staged = net_.fetch(Bg(), recordFile, cfg_, *rel);
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  EXPECT_EQ(feed_->ProxyConnects().size(), before);

  // The same address through a client that honours the environment does reach the proxy.
  net::HttpOptions opts;
  opts.root_pem = ca_->pem();
  (void)net::Fetch(Bg(), {"GET", cfg_.Source, {}, ""}, opts);
  // Only the connection to the proxy counts here; whether the fetch itself succeeded is of no
  // interest, so its result is dropped.
  EXPECT_EQ(feed_->ProxyConnects().size(), before + 1);
}

}  // namespace
}  // namespace zarn::update
