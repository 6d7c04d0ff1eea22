// Trickle negotiations over a loopback signalling link, with a scripted
// WebRTC stack: the answer at once, the numbering and limits of the
// candidates both ways, the offers and batches that are ignored, and the
// exchange's window.
#include <gtest/gtest.h>

#include "core/transport/testing/answer_fixture.h"

namespace zarn::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace bj = boost::json;

// Drives trickle negotiations from both ends: local candidates come from the scripted peer, client
// batches from the service. Each test waits for the answer before it sends candidates, so the
// negotiation is known to be running. What the exchange accepted is read from the peer's list of
// remote lines or from the "iceCandidate" frames. Whether it gave up shows in the peer being
// closed.
TEST_F(Answering, TrickleAnswersAtOnceAndNumbersItsCandidates) {
  Connect(/*trickle=*/true);
  const std::string id = NegotiationId(1);
  service_->Send(Offer(id, true));
  auto peer = stack_.Next();
  ASSERT_TRUE(peer);
  auto answer = service_->Next("answer");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(peer->trickle);
  EXPECT_EQ(bj::parse((*answer)["SDP"].as_string()).at("sdp"), "v=0 trickle");
  // The answer went out before the stack had produced any candidate, so there is no
  // first-candidate time to report.
  EXPECT_FALSE((*answer)["Timing"].as_object().contains("firstCandidateMs"));
  EXPECT_LT((*answer)["Timing"].at("gatherMs").as_int64(), 1000);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer->Candidate(Line(i)));
  ASSERT_TRUE(peer->Candidate(""));
  // Four frames for three lines: the last has From 3, an empty Candidate and Done true, because
  // the end of gathering takes the next number without being a line.
  for (int i = 0; i <= 3; ++i) {
    auto c = service_->Next("iceCandidate");
    ASSERT_TRUE(c);
    EXPECT_EQ(Keys(*c), (std::vector<std::string>{"Type", "ID", "Login", "From", "Candidate", "Done", "Elapsed"}));
    EXPECT_EQ(Str(*c, "ID"), id);
    EXPECT_EQ(Str(*c, "Login"), kLogin);
    EXPECT_EQ((*c)["From"], i);
    EXPECT_EQ(Str(*c, "Candidate"), i < 3 ? Line(i) : "");
    EXPECT_EQ((*c)["Done"], i == 3);
    EXPECT_GE((*c)["Elapsed"].as_int64(), 0);
  }
}

TEST_F(Answering, LocalCandidatesOverTheLimitsEndThePeer) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // How many frames still go out before the limit ends the peer; the offending line itself is
    // never sent.
    size_t sent;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back(Line(i));
  // "candidate:" is 10 bytes, so 2,039 more make 2,049, one over the limit.
  const Case cases[] = {
      {"a 65th line", many, 64},
      {"a line over 2,048 bytes", {Line(0), "candidate:" + std::string(2039, 'a')}, 1},
  };
  options_.channel_open = 20s;  // only the limits end these peers
  Connect(/*trickle=*/true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->Send(Offer(NegotiationId(n++), true));
    auto peer = stack_.Next();
    ASSERT_TRUE(peer && service_->Next("answer"));
    for (const auto& line : c.lines) peer->Candidate(line);
    EXPECT_TRUE(peer->WaitClosed());
    // Frames sent before the cancellation must still arrive, so they are collected after the peer
    // has closed.
    for (size_t i = 0; i < c.sent; ++i) ASSERT_TRUE(service_->Next("iceCandidate")) << i;
    EXPECT_FALSE(service_->Next("iceCandidate", 100ms));
  }
}

TEST_F(Answering, ClientBatchesAreCheckedInOrderAndWithinLimits) {
  struct Step {
    int64_t from;
    std::vector<std::string> lines;
    bool done = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool cancelled;
    // Exactly what the stack must have been given, in order; a trailing "" stands for the client's
    // end of candidates.
    std::vector<std::string> added;
    bool refuse = false;
  };
  std::vector<std::string> l64, big;
  for (int i = 0; i < 64; ++i) l64.push_back(Line(i));
  // Each line is 2,001 or 2,002 bytes, under the line limit, and 33 lines are under the count
  // limit, so only the total can fail. The first 32 come to 64,054 bytes; the 33rd makes 66,056,
  // over 65,536.
  for (int i = 0; i < 33; ++i) big.push_back("candidate:" + std::to_string(i) + std::string(1990, 'a'));
  const Case cases[] = {
      {"in order", {{0, {Line(0), Line(1), Line(2)}}, {3, {Line(3)}, true}}, false,
       {Line(0), Line(1), Line(2), Line(3), ""}},
      {"From out of order", {{0, {Line(0), Line(1), Line(2)}}, {2, {Line(3)}}}, true,
       {Line(0), Line(1), Line(2)}},
      {"a repeated line counts but is added once", {{0, {Line(0), Line(0)}}, {2, {Line(1)}, true}}, false,
       {Line(0), Line(1), ""}},
      {"64 lines, then a 65th", {{0, l64, false}, {64, {Line(99)}}}, true, l64},
      {"not a candidate line", {{0, {"cand"}}}, true, {}},
      {"a line with CR", {{0, {Line(0) + "\r"}}}, true, {}},
      {"a line with NUL", {{0, {Line(0) + std::string(1, '\0')}}}, true, {}},
      {"a line over 2,048 bytes", {{0, {"candidate:" + std::string(2039, 'a')}}}, true, {}},
      {"over 65,536 bytes in all", {{0, big}}, true,
       std::vector<std::string>(big.begin(), big.begin() + 32)},
      {"the stack refuses a line", {{0, {Line(0)}}}, true, {}, true},
  };
  // Long enough that a channel that never opens does not close these peers before the batches are
  // judged.
  options_.channel_open = 20s;
  Connect(/*trickle=*/true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NegotiationId(n++);
    service_->Send(Offer(id, true));
    auto peer = stack_.Next();
    ASSERT_TRUE(peer && service_->Next("answer"));
    peer->refuse_remote = c.refuse;
    for (const Step& s : c.steps) service_->Send(Batch(id, s.from, s.lines, s.done));
    if (c.cancelled) {
      // After the close no further batch is applied, so the list compared below is final.
      EXPECT_TRUE(peer->WaitClosed());
    } else {
      auto deadline = base::SteadyClock::now() + 3s;
      // An accepted batch gets no reply, so the test polls until the expected lines have arrived
      // or 3 s have passed.
      while (peer->Remote().size() < c.added.size() && base::SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_FALSE(peer->closed.IsSet());
    }
    EXPECT_EQ(peer->Remote(), c.added);
  }
}

TEST_F(Answering, TrickleOffersAndBatchesThatAreIgnored) {
  Connect(/*trickle=*/true);
  const std::string id = NegotiationId(7);
  service_->Send(Offer(std::string(31, 'x'), true));        // id not 32 bytes
  service_->Send(Offer(NegotiationId(8), true, kOfferSdp, ""));  // no login
  service_->Send(Offer(id, true));
  auto peer = stack_.Next();
  ASSERT_TRUE(peer && service_->Next("answer"));
  service_->Send(Offer(id, true));  // the first negotiation under an id stands
  // The id is right but the login is not the one that made the offer; a known id alone gives no
  // access to the negotiation.
  service_->Send(Batch(id, 0, {Line(0)}, false, "mallory@example.com"));
  service_->Send(Batch(NegotiationId(9), 0, {Line(1)}, false));
  // This batch also starts at 0. Had one of the two before it been taken, the number would be out
  // of order and the peer cancelled, so its acceptance shows that they changed nothing.
  service_->Send(Batch(id, 0, {Line(2)}, false));
  auto deadline = base::SteadyClock::now() + 3s;
  while (peer->Remote().empty() && base::SteadyClock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(peer->Remote(), std::vector<std::string>{Line(2)});
  // The repeated offer built no second peer.
  EXPECT_EQ(stack_.Made(), 0u);
  // Ignored offers are dropped before the login check, so only the one accepted offer is counted.
  EXPECT_EQ(service_->checks.load(), 1);
  EXPECT_EQ(link_->negotiations().size(), 1u);
}

TEST_F(Answering, TheWindowEndsTheNegotiationButNotThePeer) {
  // Short enough to run out during the test while the peer, whose channel is already open, lives
  // on.
  options_.trickle_window = 200ms;
  Connect(/*trickle=*/true);
  const std::string id = NegotiationId(1);
  auto [peer, ch] = Opened(id, true);
  ASSERT_TRUE(peer);
  auto deadline = base::SteadyClock::now() + 3s;
  while (link_->negotiations().size() > 0 && base::SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(link_->negotiations().size(), 0u);
  service_->Send(bj::object{{"Type", "iceAbort"}, {"ID", id}, {"Login", kLogin}});  // nobody listens now
  // With the negotiation gone the abort finds nothing to cancel, so the peer must outlast this
  // wait.
  EXPECT_FALSE(peer->WaitClosed(200ms));
  // Only the opening has been reported: the end of the window is not the end of the connection.
  EXPECT_EQ(Log(), std::vector<std::string>{"+1"});
}

}  // namespace
}  // namespace zarn::transport
