// The peer connection against real headless Chromium on loopback: full and
// trickle answers, the full answer's wait for gathering, messages both ways,
// flow control and the channel rule. Endings are in lifecycle_..., TURN in
// turn_integration_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "core/rtc/errors.h"
#include "core/rtc/peer_connection.h"
#include "core/rtc/testing/fails_with.h"
#include "core/rtc/testing/session.h"

namespace zarn::rtc {
namespace {

using testing::BrowserOptions;
using testing::BrowserPeer;
using testing::Clock;
using testing::Session;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

#define SKIP_WITHOUT_BROWSER() \
  if (!testing::BrowserAvailable()) GTEST_SKIP() << "/usr/bin/chromium is not installed"

class AnswerTest : public ::testing::TestWithParam<bool> {};

TEST_P(AnswerTest, OpensTheChannelAndEchoes) {
  SKIP_WITHOUT_BROWSER();
  const bool trickle = GetParam();
  Session s(BrowserOptions{.trickle = trickle});
  ASSERT_TRUE(s.Connect());

  size_t sdp_candidates = 0;
  for (size_t at = 0; (at = s.answer.sdp.find("a=candidate:", at)) != std::string::npos; ++at) {
    ++sdp_candidates;
  }
  if (trickle) {
    // At once, without candidates; they came one by one, the end marked last.
    EXPECT_LT(s.answered_after, 3s);  // the first answer of a process also makes its certificate
    EXPECT_EQ(sdp_candidates, 0u);
    ASSERT_GE(s.trickled.size(), 2u);
    EXPECT_EQ(s.trickled.back(), std::make_pair(-1, std::string()));
    for (size_t i = 0; i + 1 < s.trickled.size(); ++i) {
      EXPECT_EQ(s.trickled[i].second.rfind("candidate:", 0), 0u) << s.trickled[i].second;
      EXPECT_EQ(s.trickled[i].first, 0);
    }
  } else {
    // Every candidate told before the end of gathering is in the answer.
    EXPECT_GT(sdp_candidates, 0u) << s.answer.sdp;
    std::vector<std::pair<int, std::string>> told;
    while (auto c = s.local_candidates.Pop(Clock::now())) told.push_back(*c);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), std::make_pair(-1, std::string()));
    for (size_t i = 0; i + 1 < told.size(); ++i) {
      EXPECT_NE(s.answer.sdp.find("a=" + told[i].second + "\r\n"), std::string::npos)
          << told[i].second;
    }
  }
  ASSERT_TRUE(s.pc->FirstCandidate().has_value());
  EXPECT_FALSE(s.pc->FirstRelayCandidate().has_value());
  EXPECT_LT(*s.pc->FirstCandidate(), 6s);

  ASSERT_TRUE(s.channel);
  EXPECT_EQ(s.channel->label(), "zarn.v1");
  EXPECT_TRUE(s.channel->ordered());
  EXPECT_GE(s.channel->id(), 0);
  EXPECT_TRUE(s.channel->IsOpen());
  EXPECT_EQ(s.pc->state(), State::kConnected);

  // Round trips of small messages, and the biggest one allowed.
  std::vector<double> rtts;
  for (int i = 0; i < 50; ++i) {
    std::string ping = "ping " + std::to_string(i) + " \xE4\xBD\xA0\xE5\xA5\xBD";
    auto sent = Clock::now();
    ASSERT_TRUE(s.channel->Send(ping).ok());
    auto echo = s.messages.Pop(Clock::now() + 5s);
    ASSERT_TRUE(echo) << "no echo of " << i;
    rtts.push_back(Ms(Clock::now() - sent));
    EXPECT_EQ(*echo, ping);
  }
  std::string biggest(kMaxMessageBytes, 'z');
  ASSERT_TRUE(s.channel->Send(biggest).ok());
  auto echo = s.messages.Pop(Clock::now() + 5s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->size(), biggest.size());
  EXPECT_TRUE(testing::FailsWith(s.channel->Send(biggest + "z"), kErrMessageTooLarge));

  std::sort(rtts.begin(), rtts.end());
  std::printf(
      "[ measured ] %s: answer %.1f ms, first candidate %.1f ms, open %.1f ms after the "
      "offer, round trip median %.2f ms (max %.2f)\n",
      trickle ? "trickle" : "full", Ms(s.answered_after), s.pc->FirstCandidate()->count() / 1000.0,
      Ms(s.time_to_open), rtts[rtts.size() / 2], rtts.back());
}

INSTANTIATE_TEST_SUITE_P(FullAndTrickle, AnswerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Trickle") : std::string("Full");
                         });

// Remote candidates given before the offer is answered are kept: with none of
// our candidates sent to the browser, only our checks towards the ones added
// early can form the pair.
TEST(TrickleAnswer, UsesRemoteCandidatesAddedBeforeTheOffer) {
  SKIP_WITHOUT_BROWSER();
  Session s(BrowserOptions{.trickle = true});
  ASSERT_TRUE(s.ConnectWithEarlyRemoteCandidates());
  EXPECT_GE(s.remote_added, 2);  // at least one candidate and the end marker
  EXPECT_TRUE(s.trickled.empty());
  ASSERT_TRUE(s.channel->Send("early").ok());
  auto echo = s.messages.Pop(Clock::now() + 5s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "early");
}

// 1 MiB each way in 16 KiB messages; our side paces on the buffered amount.
TEST(Transfer, MebibyteEachWayInOrder) {
  SKIP_WITHOUT_BROWSER();
  constexpr size_t kSize = 16 * 1024;
  constexpr int kCount = 64;
  constexpr uint64_t kLow = 64 * 1024;
  constexpr uint64_t kHigh = 256 * 1024;
  Session s(BrowserOptions{});
  ASSERT_TRUE(s.Connect());
  auto& ch = s.channel;
  // The low event fires when the buffer drains below the threshold: with a
  // threshold of 1 byte, once any message has gone out.
  ch->SetBufferedAmountLowThreshold(1);
  ASSERT_TRUE(ch->Send(std::string(kSize, 'w')).ok());
  ASSERT_TRUE(s.low.Pop(Clock::now() + 5s)) << "no buffered-amount-low event";
  ASSERT_TRUE(s.messages.Pop(Clock::now() + 5s));
  while (s.low.Pop(Clock::now())) {
  }
  ch->SetBufferedAmountLowThreshold(kLow);

  auto message = [](const char* tag, int i) {
    std::string head = tag + std::to_string(i) + ":";
    return head + std::string(kSize - head.size(), 'x');
  };
  auto start = Clock::now();
  uint64_t most_buffered = 0;
  int waits = 0;
  for (int i = 0; i < kCount; ++i) {
    while (ch->BufferedAmount() > kHigh) {
      ++waits;
      ASSERT_TRUE(s.low.Pop(Clock::now() + 10s)) << "no buffered-amount-low event";
    }
    ASSERT_TRUE(ch->Send(message("c", i)).ok());
    most_buffered = std::max(most_buffered, ch->BufferedAmount());
  }
  for (int i = 0; i < kCount; ++i) {
    auto echo = s.messages.Pop(Clock::now() + 20s);
    ASSERT_TRUE(echo) << "echo " << i << " missing";
    ASSERT_EQ(*echo, message("c", i));
  }
  auto echoed = Clock::now() - start;
  EXPECT_LE(most_buffered, kHigh + kSize + 1024);

  ASSERT_TRUE(s.browser.Send({{"cmd", "echo"}, {"on", false}}));
  ASSERT_TRUE(s.browser.WaitFor("ready", Clock::now() + 10s));
  start = Clock::now();
  ASSERT_TRUE(s.browser.Send({{"cmd", "send"}, {"count", kCount}, {"size", kSize}}));
  for (int i = 0; i < kCount; ++i) {
    auto got = s.messages.Pop(Clock::now() + 20s);
    ASSERT_TRUE(got) << "browser message " << i << " missing";
    std::string want_head = "b" + std::to_string(i) + ":";
    ASSERT_EQ(got->substr(0, want_head.size()), want_head);
    ASSERT_EQ(got->size(), kSize);
  }
  auto received = Clock::now() - start;
  ASSERT_TRUE(s.browser.WaitFor("sent", Clock::now() + 10s));

  double mib = kCount * kSize / (1024.0 * 1024.0);
  std::printf(
      "[ measured ] 1 MiB echoed (host to browser and back) in %.0f ms = %.1f MB/s of "
      "echo, %d pauses on the buffered amount (peak %llu bytes); browser to host in %.0f "
      "ms = %.1f MB/s\n",
      Ms(echoed), mib * 1.048576 / (Ms(echoed) / 1000), waits,
      static_cast<unsigned long long>(most_buffered), Ms(received),
      mib * 1.048576 / (Ms(received) / 1000));
}

// A writer pacing above the low threshold hears of every acknowledgement
// while the buffer drains, before the low event.
TEST(Transfer, AcknowledgementsAreToldWhileTheBufferDrains) {
  SKIP_WITHOUT_BROWSER();
  constexpr size_t kSize = 16 * 1024;
  constexpr int kCount = 16;
  Session s(BrowserOptions{});
  ASSERT_TRUE(s.Connect());
  auto& ch = s.channel;
  ch->SetBufferedAmountLowThreshold(kSize);
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(ch->Send(std::string(kSize, 'a')).ok());
  ASSERT_TRUE(s.acked.Pop(Clock::now() + 10s)) << "no acknowledgement while the buffer drained";
  ASSERT_TRUE(s.low.Pop(Clock::now() + 10s)) << "no buffered-amount-low event";
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(s.messages.Pop(Clock::now() + 20s)) << "echo " << i << " missing";
}

// Only the first "zarn.v1" is ours: another label, and a second "zarn.v1",
// are closed at once while the first goes on.
// Text messages are carried with their length: a NUL is a character like
// any other, not the end of the message.
TEST(Transfer, TextWithNulsArrivesWhole) {
  SKIP_WITHOUT_BROWSER();
  Session s(BrowserOptions{});
  ASSERT_TRUE(s.Connect());
  std::string long_text(20'000, 'z');
  long_text[3] = '\0';
  long_text[19'999] = '\0';
  const std::string cases[] = {std::string("a\0b", 3), std::string(1, '\0'), long_text, "", "plain"};
  for (const std::string& text : cases) {
    ASSERT_TRUE(s.browser.Send({{"cmd", "sendText"}, {"text", text}}));
  }
  for (const std::string& want : cases) {
    auto got = s.messages.Pop(Clock::now() + 10s);
    ASSERT_TRUE(got) << "message of " << want.size() << " bytes did not arrive";
    EXPECT_EQ(got->size(), want.size());
    EXPECT_TRUE(*got == want) << "message of " << want.size() << " bytes arrived altered";
  }
}

TEST(ChannelRule, ClosesEveryOtherChannel) {
  SKIP_WITHOUT_BROWSER();
  Session s(BrowserOptions{});
  ASSERT_TRUE(s.Connect());
  ASSERT_TRUE(s.browser.Send({{"cmd", "openChannel"}, {"label", "other"}}));
  ASSERT_TRUE(s.browser.Send({{"cmd", "openChannel"}, {"label", "zarn.v1"}}));
  for (int n : {1, 2}) {
    auto closed = s.browser.WaitFor("close", Clock::now() + 10s,
                                    [n](const auto& e) { return BrowserPeer::Int(e, "n") == n; });
    ASSERT_TRUE(closed) << "channel " << n << " was not closed";
  }
  EXPECT_EQ(s.channels.total(), 1u);
  ASSERT_TRUE(s.channel->Send("still here").ok());
  auto echo = s.messages.Pop(Clock::now() + 5s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "still here");
  EXPECT_FALSE(s.browser.WaitFor("close", Clock::now() + 200ms,
                                 [](const auto& e) { return BrowserPeer::Int(e, "n") == 0; }));
}

// A TURN server that takes the connection and never answers holds gathering
// open until libnice gives up (about 2.7 s here): the full answer waits for
// that, or goes out at its cap with the candidates gathered so far.
struct GatherCase {
  const char* name;
  std::chrono::milliseconds cap;  // 0: the product's
  Clock::duration at_least, below;
  friend void PrintTo(const GatherCase& c, std::ostream* os) { *os << c.name; }
};

class FullAnswerWaitTest : public ::testing::TestWithParam<GatherCase> {};

TEST_P(FullAnswerWaitTest, WaitsForGatheringUpToTheCap) {
  SKIP_WITHOUT_BROWSER();
  const GatherCase& c = GetParam();
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Config config = Session::LoopbackConfig();
  config.gather_wait_for_testing = c.cap;
  config.ice_servers.push_back(
      {{"turn:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "?transport=tcp"},
       "u",
       "p",
       ""});
  Session s(BrowserOptions{}, config);
  ASSERT_TRUE(s.Connect(20s));
  std::printf("[ measured ] %s: answer after %.0f ms\n", c.name, Ms(s.answered_after));
  EXPECT_GE(s.answered_after, c.at_least);
  EXPECT_LT(s.answered_after, c.below);
  EXPECT_NE(s.answer.sdp.find(" typ host"), std::string::npos) << s.answer.sdp;
  ::close(silent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FullAnswerWaitTest,
    ::testing::Values(GatherCase{"GatheringEndsFirst", 0ms, 1500ms, kFullAnswerGatherWait},
                      GatherCase{"CapEndsFirst", 300ms, 300ms, 2000ms}),
    [](const ::testing::TestParamInfo<GatherCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarn::rtc
