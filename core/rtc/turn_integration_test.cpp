// TURN through coturn on loopback: the offering side's TURN server, with a
// user name and password that need escaping, gives us a relay candidate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "core/rtc/peer_connection.h"
#include "core/rtc/testing/session.h"
#include "tests/support/test_support.h"

namespace zarn::rtc {
namespace {

using testing::BrowserOptions;
using testing::ChildProcess;
using testing::Clock;
using testing::Session;
using namespace std::chrono_literals;

constexpr const char* kTurnServer = "/usr/bin/turnserver";

// A port free for both UDP and TCP on 127.0.0.1 (0 if none was found).
int FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        port = ntohs(addr.sin_port);
      }
      ::close(tcp);
    }
    ::close(udp);
    if (port != 0) return port;
  }
  return 0;
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class TurnServer {
 public:
  TurnServer(const std::string& user, const std::string& password)
      : port_(FreePort()),
        child_({kTurnServer, "-n", "--no-cli", "--allow-loopback-peers", "--listening-ip=127.0.0.1",
                "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port_),
                "--lt-cred-mech", "--user=" + user + ":" + password, "--realm=zarn", "--no-tls",
                "--no-dtls", "--log-file=" + dir_.Sub("turn.log"), "--no-stdout-log",
                "--pidfile=" + dir_.Sub("turn.pid"), "--userdb=" + dir_.Sub("turndb")},
               /*quiet_stderr=*/true) {
    child_.set_grace(0ms);  // it does not end with its stdin
  }

  int port() const { return port_; }

  bool WaitReady(Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (Listening(port_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  zarn::testing::TempDir dir_;
  int port_;
  ChildProcess child_;
};

TEST(Turn, OffererServerGivesARelayCandidate) {
  if (!testing::BrowserAvailable()) GTEST_SKIP() << "/usr/bin/chromium is not installed";
  if (::access(kTurnServer, X_OK) != 0) GTEST_SKIP() << "coturn (turnserver) is not installed";
  const std::string user = "zarn@test";
  const std::string password = "p:ss/w%rd+ ?";
  TurnServer turn(user, password);
  ASSERT_NE(turn.port(), 0);
  ASSERT_TRUE(turn.WaitReady(10s)) << "turnserver did not start";

  Config config = Session::LoopbackConfig();
  config.ice_servers.push_back(
      {{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"},
       user,
       password,
       "password"});
  Session s(BrowserOptions{}, config);
  ASSERT_TRUE(s.Connect());

  auto first = s.pc->FirstCandidate();
  auto relay = s.pc->FirstRelayCandidate();
  ASSERT_TRUE(relay.has_value()) << "no relay candidate: " << s.answer.sdp;
  ASSERT_TRUE(first.has_value());
  EXPECT_LE(*first, *relay);
  EXPECT_LT(*relay, 6s);
  EXPECT_NE(s.answer.sdp.find(" typ relay "), std::string::npos) << s.answer.sdp;

  ASSERT_TRUE(s.channel->Send("via turn").ok());
  auto echo = s.messages.Pop(Clock::now() + 5s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "via turn");
  std::printf("[ measured ] first candidate %.1f ms, first relay candidate %.1f ms\n",
              first->count() / 1000.0, relay->count() / 1000.0);
}

}  // namespace
}  // namespace zarn::rtc
