// The peer map's pairing of Connections reports and the negotiation map.
#include "core/transport/peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zarn::transport {
namespace {

// The log is declared before the map because the callbacks write to it, and so it also outlives
// the map. It has no lock, which suits tests whose entries open and end on one thread.
struct Reports {
  std::vector<std::string> log;  // "+1", "-1", "gone:<login>"
  PeerMap map{[this](int64_t n) { log.push_back(n > 0 ? "+1" : "-1"); },
              [this](const std::string& login) { log.push_back("gone:" + login); }};
};

// Peer "a" never opens, so neither its moves nor its end leaves a trace in the log, while "b" and
// "c" each leave one +1, gone, -1 run.
TEST(PeerMap, ReportsMinusOneExactlyOncePerOpenedPeer) {
  Reports r;
  {
    auto never = r.map.enter("a", [] {});
    auto opened = r.map.enter("b", [] {});
    opened.opened();
    opened.opened();  // a second open event changes nothing
    EXPECT_EQ(r.map.size(), 2u);
    r.map.close("");  // disconnect closes; the entries' owners end them
    opened.release();
    opened.release();
    EXPECT_EQ(r.map.size(), 1u);
    auto moved = std::move(never);
    PeerMap::Entry reassigned = r.map.enter("c", [] {});
    reassigned.opened();
    reassigned = std::move(moved);  // the replaced entry ends here, once
  }
  EXPECT_EQ(r.log, (std::vector<std::string>{"+1", "gone:b", "-1", "+1", "gone:c", "-1"}));
  EXPECT_EQ(r.map.size(), 0u);
}

// Closing leaves entries in the map, so the later calls find the same records again; the counters
// stay at 1 because each step is already spent.
TEST(PeerMap, ClosesOneLoginOrAllAndEachPeerOnce) {
  Reports r;
  int a1 = 0, a2 = 0, b = 0;
  auto e1 = r.map.enter("a", [&] { ++a1; });
  auto e2 = r.map.enter("a", [&] { ++a2; });
  auto e3 = r.map.enter("b", [&] { ++b; });
  r.map.close("a");
  EXPECT_EQ(a1 + a2 + b, 2);
  EXPECT_EQ(b, 0);
  r.map.close("");
  r.map.close("a");
  EXPECT_EQ(a1, 1);
  EXPECT_EQ(a2, 1);
  EXPECT_EQ(b, 1);
  e3.release();
  r.map.close("");  // an ended peer is not touched
  EXPECT_EQ(b, 1);
}

// The close step spins until told to leave, which holds the record's mutex while another thread
// calls release(). This entry never opened, so no report is written from that thread.
TEST(PeerMap, ReleaseWaitsForACloseStepInProgress) {
  Reports r;
  std::atomic<bool> inside{false}, leave{false}, after{false};
  auto e = r.map.enter("a", [&] {
    inside = true;
    while (!leave) std::this_thread::yield();
    after = true;
  });
  std::thread closer([&] { r.map.close("a"); });
  while (!inside) std::this_thread::yield();
  std::thread releaser([&] {
    e.release();
    EXPECT_TRUE(after.load());  // the peer may be destroyed only now
  });
  // Gives the releaser time to reach the wait. A release() that did not wait would most likely
  // return within this pause and find after still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  leave = true;
  closer.join();
  releaser.join();
}

// Covers the length rule on both sides of 32, the refusal of a taken id, and removal that needs
// the matching session.
TEST(NegotiationMap, FirstUnderAnIdStandsAndRemovalIsBySession) {
  NegotiationMap m;
  const std::string id(32, 'n');
  int cancelledA = 0, cancelledB = 0;
  auto a = std::make_shared<TrickleSession>("a", [&] { ++cancelledA; });
  auto b = std::make_shared<TrickleSession>("b", [&] { ++cancelledB; });
  EXPECT_FALSE(m.add(std::string(31, 'n'), a));
  EXPECT_FALSE(m.add(std::string(33, 'n'), a));
  EXPECT_TRUE(m.add(id, a));
  EXPECT_FALSE(m.add(id, b));
  EXPECT_EQ(m.find(id), a);
  m.remove(id, b.get());  // not the session it holds
  EXPECT_EQ(m.find(id), a);

  const std::string other(32, 'o');
  // The earlier refusal stored nothing, so b can still be added under another id.
  ASSERT_TRUE(m.add(other, b));
  m.cancel("b");
  EXPECT_EQ(cancelledA, 0);
  EXPECT_EQ(cancelledB, 1);
  m.cancel("");
  EXPECT_EQ(cancelledA, 1);
  // Cancelling does not remove, so b is found by both calls and its counter reaches 2.
  EXPECT_EQ(cancelledB, 2);
  m.remove(id, a.get());
  EXPECT_EQ(m.find(id), nullptr);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(a->in.Size(), 0u);
  // Fills the queue to its 65 places, so the next send has to fail without blocking.
  for (size_t i = 0; i < kTrickleQueue; ++i) EXPECT_TRUE(a->out.TrySend("candidate:" + std::to_string(i)));
  EXPECT_FALSE(a->out.TrySend("one too many"));
}

}  // namespace
}  // namespace zarn::transport
