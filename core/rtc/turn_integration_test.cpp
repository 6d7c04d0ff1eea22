// TURN through coturn on loopback: the offering side's TURN server, with a
// user name and password that need escaping, gives us a relay candidate.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/rtc/peer_connection.h"
#include "core/rtc/testing/session.h"
#include "core/rtc/testing/turn_server.h"
#include "tests/support/test_support.h"

namespace zarn::rtc {
namespace {

using testing::BrowserOptions;
using testing::Clock;
using testing::Session;
using testing::TurnServer;
using namespace std::chrono_literals;

// Skips, rather than fails, on machines that lack Chromium or coturn.
TEST(Turn, OffererServerGivesARelayCandidate) {
  if (!testing::BrowserAvailable()) GTEST_SKIP() << "/usr/bin/chromium is not installed";
  if (!TurnServer::Available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  // The @, colon, slash, percent sign, space and question mark all have a meaning of their own in
  // URLs, so credentials put into one unescaped would be misread.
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
  // The two times may be equal, when the relay candidate was itself the first one.
  EXPECT_LE(*first, *relay);
  EXPECT_LT(*relay, 6s);
  // The candidate must also stand in the SDP that went to the browser, not just be timed on our
  // side.
  EXPECT_NE(s.answer.sdp.find(" typ relay "), std::string::npos) << s.answer.sdp;

  // channel is set before its OnOpen is registered, and Connect() returned only after the open, so
  // it is filled here. The echo proves data flows both ways, not which candidate pair carried it.
  ASSERT_TRUE(s.channel->Send("via turn").ok());
  auto echo = s.messages.Pop(Clock::now() + 5s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "via turn");
  // The durations count microseconds, hence the division by 1000 for milliseconds.
  std::printf("[ measured ] first candidate %.1f ms, first relay candidate %.1f ms\n",
              first->count() / 1000.0, relay->count() / 1000.0);
}

}  // namespace
}  // namespace zarn::rtc
