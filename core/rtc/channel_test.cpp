/*
 * Tests the parts behind a data channel that work without a live peer connection. They cover the
 * admission of a single channel by label, the delivery of channel events to handlers, and the
 * checks on ICE candidate lines. The event tests call ChannelEvents directly, in place of the
 * WebRTC stack, and vary whether the handler or the event comes first.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/rtc/internal/candidate.h"
#include "core/rtc/internal/channel_admission.h"
#include "core/rtc/internal/channel_events.h"
#include "core/rtc/peer_connection.h"

namespace zarn::rtc::internal {
namespace {

// The label must match exactly, and a refused channel does not use up the single place: "zarn.v1"
// still gets in after three refusals, but not twice.
TEST(ChannelAdmission, KeepsOnlyTheFirstZarnChannel) {
  ChannelAdmission admission(kChannelLabel);
  EXPECT_FALSE(admission.Admit("other"));
  EXPECT_FALSE(admission.Admit("zarn.v2"));
  EXPECT_FALSE(admission.Admit(""));
  EXPECT_TRUE(admission.Admit("zarn.v1"));
  EXPECT_FALSE(admission.Admit("zarn.v1"));
}

// Channels may be announced on several threads, so checking and claiming the place must be one
// atomic step.
TEST(ChannelAdmission, OneWinnerAmongRacingChannels) {
  ChannelAdmission admission(kChannelLabel);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (admission.Admit("zarn.v1")) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

class ChannelEventsTest : public ::testing::Test {
 protected:
  // Declared before events_, which is built from it. The fixture keeps its own reference so that a
  // test can shut the gate.
  std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
  ChannelEvents events_{gate_};
};

TEST_F(ChannelEventsTest, LateHandlersStillSeeOpenAndCloseOnce) {
  events_.Opened();
  int opened = 0;
  int closed = 0;
  // The channel is already open, so the handler runs inside this call. Once that has happened,
  // neither another Opened() nor a new handler repeats it.
  events_.SetOnOpen([&] { ++opened; });
  EXPECT_EQ(opened, 1);
  events_.Opened();
  events_.SetOnOpen([&] { ++opened; });
  EXPECT_EQ(opened, 1);

  events_.Closed();
  EXPECT_FALSE(events_.open());
  // Closing is kept for a late handler in the same way, and the second Closed() adds nothing.
  events_.SetOnClose([&] { ++closed; });
  events_.Closed();
  EXPECT_EQ(closed, 1);
}

TEST_F(ChannelEventsTest, MessagesWaitForTheirHandlerInOrder) {
  events_.Opened();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(events_.Message("m" + std::to_string(i)));
  std::vector<std::string> got;
  // Setting the handler first delivers the five waiting messages, so m5 cannot get ahead of them.
  events_.SetOnMessage([&](std::string m) { got.push_back(std::move(m)); });
  events_.Message("m5");
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
}

TEST_F(ChannelEventsTest, OrderHoldsWhileAHandlerRuns) {
  // A message that arrives while an earlier one is in its handler waits
  // for it instead of overtaking it on another thread.
  std::vector<std::string> got;
  std::thread other;
  events_.SetOnMessage([&](std::string m) {
    got.push_back(m);
    if (m == "first") {
      other = std::thread([&] { events_.Message("second"); });
      // Joining inside the handler shows that Message() on the other thread queues and returns; if
      // it waited for the handler, this would deadlock. That thread has ended by the time "second"
      // is delivered, so delivery falls to the thread that ran "first", and got needs no lock.
      other.join();
      got.push_back("handler-end");
    }
  });
  events_.Message("first");
  EXPECT_EQ(got, (std::vector<std::string>{"first", "handler-end", "second"}));
}

TEST_F(ChannelEventsTest, UnclaimedMessagesAreBounded) {
  for (size_t i = 0; i < ChannelEvents::kMaxPending; ++i) ASSERT_TRUE(events_.Message("x"));
  // False tells the caller that the message was not taken; the data channel code answers it by
  // closing the channel.
  EXPECT_FALSE(events_.Message("x"));
}

TEST_F(ChannelEventsTest, NothingRunsOnceTheGateIsShut) {
  int calls = 0;
  events_.SetOnMessage([&](std::string) { ++calls; });
  events_.SetOnBufferedAmountLow([&] { ++calls; });
  events_.SetOnAcknowledged([&] { ++calls; });
  events_.SetOnClose([&] { ++calls; });
  // The handlers were set while the gate was open, so it must be consulted at each delivery and
  // not just when a handler is stored.
  gate_->Shut();
  events_.Message("x");
  events_.BufferedAmountLow();
  events_.Acknowledged();
  events_.Closed();
  EXPECT_EQ(calls, 0);
}

TEST_F(ChannelEventsTest, HandlerMayReplaceItself) {
  std::vector<std::string> got;
  events_.SetOnMessage([&](std::string m) {
    got.push_back("a:" + m);
    // Replaces the handler while it is running: "1" must finish in the old one, captures intact,
    // and not be delivered again to the new one.
    events_.SetOnMessage([&](std::string m2) { got.push_back("b:" + m2); });
  });
  events_.Message("1");
  events_.Message("2");
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(Candidate, TypeFromTheLine) {
  struct {
    const char* line;
    CandidateType type;
  } cases[] = {
      {"candidate:1 1 UDP 2015363327 127.0.0.1 40401 typ host", CandidateType::kHost},
      {"candidate:4 1 UDP 1015021823 127.0.0.1 50000 typ relay raddr 127.0.0.1 rport 40401",
       CandidateType::kRelay},
      {"a=candidate:2 1 udp 1686052607 203.0.113.1 4000 typ srflx raddr 10.0.0.1 rport 4000",
       CandidateType::kServerReflexive},
      {"candidate:3 1 TCP 1 127.0.0.1 9 typ prflx tcptype active", CandidateType::kPeerReflexive},
      {"candidate:1 1 UDP 2015363327 127.0.0.1 40401 host", CandidateType::kUnknown},
      {"candidate:1 1 UDP relay", CandidateType::kUnknown},
      {"", CandidateType::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(CandidateTypeOf(c.line), c.type) << c.line;
}

// The rule is stricter than for reading the type: "a=" is refused, as is a bare prefix. A line
// break is refused since what follows it would read as a further SDP line.
TEST(Candidate, RemoteLinesTheStackMayTake) {
  EXPECT_TRUE(IsRemoteCandidateLine(""));
  EXPECT_TRUE(IsRemoteCandidateLine("candidate:1 1 udp 1 127.0.0.1 9 typ host"));
  EXPECT_FALSE(IsRemoteCandidateLine("candidate:"));
  EXPECT_FALSE(IsRemoteCandidateLine("a=candidate:1 1 udp 1 127.0.0.1 9 typ host"));
  EXPECT_FALSE(IsRemoteCandidateLine("candidate:1 1 udp 1 127.0.0.1 9 typ host\r\na=x"));
  // The explicit length keeps the NUL, which is the twelfth byte; building from the bare literal
  // would stop in front of it.
  EXPECT_FALSE(IsRemoteCandidateLine(std::string("candidate:1\0x", 12)));
}

}  // namespace
}  // namespace zarn::rtc::internal
