/*
 * Drives HttpStream against the fixture's TLS server, and in one case against a bare listening
 * socket. The tests follow a stream from Open through Read to Close, and check how a
 * redirect_check steers Open and how the header and handshake limits end it. Errors are matched
 * with base::Is, since they may be wrapped in others.
 */
#include "core/net/http_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/net/testing/certs.h"
#include "core/net/testing/servers.h"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

class HttpStreamTest : public ::testing::Test {
 protected:
  StreamOptions Options() const {
    StreamOptions opts;
    opts.root_pem = ca_.pem();
    opts.use_env_proxy = false;
    return opts;
  }
  std::string Secure(const std::string& path) const {
    return "https://localhost:" + std::to_string(secure_.port()) + path;
  }

  // Must be declared before secure_, which gets its certificate from it.
  testing::TestCa ca_;
  testing::WsServer secure_{ca_.Issue({"localhost"}, {})};
};

TEST_F(HttpStreamTest, ReadsABodyLargerThanTheFetchLimitInPieces) {
  // 8388608 + 123 bytes is 2048 full buffers of 4096 and a remainder, so at least 2049 reads are
  // needed and the body does not end on a buffer boundary.
  const size_t size = (8 << 20) + 123;  // over Fetch's default in-memory limit
  auto res = HttpStream::Open(Bg(), {"GET", Secure("/http/big/" + std::to_string(size)), {}, ""}, Options());
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ((*res)->status(), 200);
  EXPECT_TRUE((*res)->verified());
  EXPECT_EQ((*res)->content_length(), std::optional<uint64_t>(size));
  size_t total = 0;
  char buf[4096];
  while (true) {
    auto n = (*res)->Read(Bg(), buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (*n == 0) break;
    ASSERT_LE(*n, sizeof buf);
    total += *n;
  }
  EXPECT_EQ(total, size);
  (*res)->Close();
  // The body had already ended, yet this is an error and not 0: Read looks at the closed flag
  // before the parser.
  auto after = (*res)->Read(Bg(), buf, sizeof buf);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(base::Is(after.error(), kErrClosed));
}

TEST_F(HttpStreamTest, FollowsRedirectsOnlyAsTheCheckAllows) {
  std::vector<std::pair<std::string, int>> asked;
  StreamOptions opts = Options();
  opts.redirect_check = [&](const std::string& url, int followed) -> base::Status {
    asked.emplace_back(url, followed);
    return base::Ok();
  };
  auto res = HttpStream::Open(Bg(), {"GET", Secure("/http/redirect/302/http/big/5"), {{"Referer", "x"}}, ""}, opts);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ((*res)->status(), 200);
  EXPECT_EQ((*res)->url(), Secure("/http/big/5"));
  ASSERT_EQ(asked.size(), 1u);
  // The check gets the absolute address, and 0 because no redirect was followed before this one.
  EXPECT_EQ(asked[0], std::make_pair(Secure("/http/big/5"), 0));
  // last() is the request that followed the redirect.
  EXPECT_EQ(secure_.last().headers.count("referer"), 0u);

  // Static storage lets the lambda below name it without a capture.
  static constexpr base::Sentinel kRefused{"refused"};
  opts.redirect_check = [](const std::string&, int) -> base::Status { return kRefused; };
  auto refused = HttpStream::Open(Bg(), {"GET", Secure("/http/redirect/302/http/big/5"), {}, ""}, opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), kRefused));

  opts.redirect_check = nullptr;  // without a check the redirect is the answer
  auto plain = HttpStream::Open(Bg(), {"GET", Secure("/http/redirect/307/x"), {}, ""}, opts);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ((*plain)->status(), 307);
}

TEST_F(HttpStreamTest, BoundsTheWaitForTheHeadersAndTheirSize) {
  StreamOptions opts = Options();
  opts.header_timeout = 200ms;
  auto hang = HttpStream::Open(Bg(), {"GET", Secure("/hang"), {}, ""}, opts);
  ASSERT_FALSE(hang.ok());
  EXPECT_TRUE(base::Is(hang.error(), kErrTimeout)) << hang.error().text();

  // Shorter than a status line such as "HTTP/1.1 200 OK" with its 15 characters, so the header
  // block cannot fit.
  opts.header_limit = 8;
  auto big = HttpStream::Open(Bg(), {"GET", Secure("/http/big/5"), {}, ""}, opts);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(base::Is(big.error(), kErrHttp)) << big.error().text();
}

TEST_F(HttpStreamTest, BoundsTheTlsHandshakeOnItsOwn) {
  // A listener that never accepts: TCP connects through the backlog, TLS never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero, so the kernel picks a free one; getsockname then writes it back into
  // addr for the URL.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  StreamOptions opts = Options();
  opts.connect_timeout = 5000ms;
  // Open passes no overall deadline, so without this limit the handshake would wait for ever. The
  // long connect_timeout does not help, as it covers only the phase before TLS.
  opts.tls_timeout = 200ms;
  // That the address does not match a certificate is no matter here, since none ever arrives.
  auto res = HttpStream::Open(Bg(), {"GET", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, ""},
                              opts);
  ::close(fd);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), kErrTimeout)) << res.error().text();
}

}  // namespace
}  // namespace zarn::net
