// How a peer connection ends, against real headless Chromium: closed by us
// from inside its own callbacks, closed by the browser, or a page that goes
// away without a word.
#include <atomic>
#include <gtest/gtest.h>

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
using testing::Inbox;
using testing::Session;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

#define SKIP_WITHOUT_BROWSER() \
  if (!testing::BrowserAvailable()) GTEST_SKIP() << "/usr/bin/chromium is not installed"

// Closing the channel inside its own message handler (a GStreamer thread)
// runs the closing handshake: both sides see the channel close.
TEST(Lifecycle, ChannelClosesFromItsMessageHandler) {
  SKIP_WITHOUT_BROWSER();
  Session s(BrowserOptions{});
  ASSERT_TRUE(s.Connect());
  s.channel->OnMessage([&](std::string m) {
    if (m == "close-me") s.channel->Close();
  });
  ASSERT_TRUE(s.channel->Send("close-me").ok());
  auto browser_saw = s.browser.WaitFor("close", Clock::now() + 10s,
                                       [](const auto& e) { return BrowserPeer::Int(e, "n") == 0; });
  EXPECT_TRUE(browser_saw) << "the browser did not see the channel close";
  ASSERT_TRUE(s.channel_closed.Pop(Clock::now() + 10s)) << "our close handler did not run";
  EXPECT_FALSE(s.channel->IsOpen());
  EXPECT_TRUE(testing::FailsWith(s.channel->Send("late"), kErrChannelClosed));
  EXPECT_EQ(s.pc->state(), State::kConnected);  // the connection itself goes on
}

// The protocol is text: a binary message is not delivered and ends the channel.
TEST(Lifecycle, BinaryMessageClosesTheChannel) {
  SKIP_WITHOUT_BROWSER();
  Session s(BrowserOptions{});
  ASSERT_TRUE(s.Connect());
  std::atomic<int> delivered{0};
  s.channel->OnMessage([&](std::string) { ++delivered; });
  ASSERT_TRUE(s.browser.Send({{"cmd", "sendBinary"}}));
  ASSERT_TRUE(s.channel_closed.Pop(Clock::now() + 10s)) << "the channel stayed open";
  EXPECT_EQ(delivered.load(), 0);
}

// Close inside a message handler returns at once; nothing is called after.
TEST(Lifecycle, ConnectionClosesFromAMessageHandler) {
  SKIP_WITHOUT_BROWSER();
  Inbox<bool> returned;  // outlives the connection, whose handler fills it
  Session s(BrowserOptions{});
  ASSERT_TRUE(s.Connect());
  s.channel->OnMessage([&](std::string m) {
    if (m != "close-pc") return;
    s.pc->Close();
    s.pc->Close();
    returned.Push(true);
  });
  ASSERT_TRUE(s.channel->Send("close-pc").ok());
  ASSERT_TRUE(returned.Pop(Clock::now() + 10s)) << "Close blocked inside the handler";
  EXPECT_EQ(s.pc->state(), State::kClosed);
  EXPECT_FALSE(s.channel->IsOpen());
  EXPECT_TRUE(testing::FailsWith(s.channel->Send("late"), kErrChannelClosed));
  EXPECT_TRUE(testing::FailsWith(s.pc->AddRemoteCandidate(0, ""), kErrClosed));
  size_t states = s.states.total();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.states.total(), states);
  EXPECT_EQ(s.channel_closed.total(), 0u);
}

// The browser's own close reaches us at once, as a failed connection (that
// is what webrtcbin makes of the peer's abort). By the time the state callback
// hears of it the channel no longer sends; the connection then closes.
TEST(Lifecycle, BrowserCloseFailsTheConnection) {
  SKIP_WITHOUT_BROWSER();
  Session s(BrowserOptions{});
  ASSERT_TRUE(s.Connect());
  auto start = Clock::now();
  ASSERT_TRUE(s.browser.Send({{"cmd", "closePeer"}}));
  ASSERT_TRUE(s.SawState(State::kFailed, Clock::now() + 10s));
  std::printf("[ measured ] browser close reported as failed after %.0f ms\n",
              Ms(Clock::now() - start));
  EXPECT_EQ(s.pc->state(), State::kFailed);
  EXPECT_TRUE(testing::FailsWith(s.channel->Send("late"), kErrChannelClosed));
}

// A closed page sends nothing: no channel close, no abort. Only the ICE
// keepalive checks notice, and the state goes to failed after about 50 s.
TEST(Lifecycle, ClosedPageIsReportedAsFailed) {
  SKIP_WITHOUT_BROWSER();
  Session s(BrowserOptions{});
  ASSERT_TRUE(s.Connect());
  auto start = Clock::now();
  ASSERT_TRUE(s.browser.Send({{"cmd", "closePage"}}));
  ASSERT_TRUE(s.SawState(State::kFailed, start + 90s)) << "no failure within 90 s";
  auto after = Clock::now() - start;
  std::printf("[ measured ] closed page reported as failed after %.1f s\n", Ms(after) / 1000);
  EXPECT_GT(after, 10s);  // not by a message from the page: it sent none
  EXPECT_EQ(s.channel_closed.total(), 0u);
  EXPECT_EQ(s.pc->state(), State::kFailed);
  EXPECT_TRUE(testing::FailsWith(s.channel->Send("late"), kErrChannelClosed));
}

}  // namespace
}  // namespace zarn::rtc
