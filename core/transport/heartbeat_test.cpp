// The heartbeat task: at once on "ready", on every tick, at once on an
// Updates signal, full or delta, and a fresh sequence per connection.
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/transport/testing/link_fixture.h"

namespace zarn::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kProject(40, 'c');

overview::Event Ev(const std::string& id, const std::string& status, int64_t at) {
  return {kProject, id, status, at};
}
const std::string kA = "aaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbb";

class Heartbeats : public LinkFixture {
 protected:
  // Set before Start, because sendHeartbeats decides once, at its beginning, whether there is a
  // queue to wait on.
  Heartbeats() { host_.Updates = std::make_shared<base::Signal>(); }
};

// Keeps the order of the frame, so comparisons with the result check the sorting as well.
std::vector<std::string> Ids(const boost::json::object& hb) {
  std::vector<std::string> ids;
  for (const auto& item : base::json::list(&hb, "Items")) ids.push_back(base::json::str(&item, "id"));
  return ids;
}

TEST_F(Heartbeats, FullListAtOnceOnUpdatesAndOnAnUnmovedTick) {
  opts_.timing.heartbeat = 500ms;
  // Three events go in and two come out: "short" is dropped, and kB, waiting for approval,
  // precedes kA although it is older and was given last.
  SetEvents({Ev(kA, "running", 5), Ev("short", "running", 9), Ev(kB, "approval", 1)});
  Start();
  auto s = AcceptReady();
  ASSERT_TRUE(s);
  auto t0 = Clock::now();
  auto first = s->Next(2s);
  ASSERT_TRUE(first);
  EXPECT_LT(Clock::now() - t0, 250ms) << "the first heartbeat waited for a tick";
  EXPECT_EQ(*first, R"({"Type":"heartbeat","Name":"书房电脑","Items":[)"
                    R"({"projectId":")" + kProject + R"(","id":")" + kB + R"(","status":"approval","updatedAt":1},)"
                    R"({"projectId":")" + kProject + R"(","id":")" + kA + R"(","status":"running","updatedAt":5}],)"
                    R"("Seq":0,"Removed":null})");

  // Half an interval in, a signalled beat that arrives before 450 ms cannot be mistaken for the
  // tick at about 500 ms.
  std::this_thread::sleep_until(t0 + 250ms);
  SetEvents({});
  host_.Updates->Notify();
  auto signalled = s->NextOf("heartbeat", 2s);
  ASSERT_TRUE(signalled);
  EXPECT_LT(Clock::now() - t0, 450ms);
  // On a full connection an emptied snapshot is sent as [], and Seq stays 0 from beat to beat.
  EXPECT_EQ(base::json::Write(*signalled), R"({"Type":"heartbeat","Name":"书房电脑","Items":[],"Seq":0,"Removed":null})");

  // The tick stays where it was: about 500 ms after ready, not 500 ms after the signal.
  auto ticked = s->NextOf("heartbeat", 2s);
  ASSERT_TRUE(ticked);
  auto at = Clock::now() - t0;
  EXPECT_GE(at, 450ms);
  // Had the signal restarted the interval, this beat would come at about 250 + 500 = 750 ms,
  // beyond the limit.
  EXPECT_LT(at, 700ms);
}

TEST_F(Heartbeats, DeltaConnectionsSendChangesWithRisingSeq) {
  SetEvents({Ev(kA, "running", 5), Ev(kB, "approval", 1)});
  Start();
  auto s = AcceptReady(false, /*delta=*/true);
  ASSERT_TRUE(s);
  auto first = s->NextOf("heartbeat");
  ASSERT_TRUE(first);
  EXPECT_EQ(base::json::number(&*first, "Seq"), 1);
  EXPECT_EQ(Ids(*first), (std::vector<std::string>{kB, kA}));
  EXPECT_TRUE(first->at("Removed").is_null());

  // A signal without any change still produces a beat: both lists are null, but Seq rises to 2.
  host_.Updates->Notify();
  auto same = s->NextOf("heartbeat");
  ASSERT_TRUE(same);
  EXPECT_EQ(base::json::Write(*same), R"({"Type":"heartbeat","Name":"书房电脑","Items":null,"Seq":2,"Removed":null})");

  // kA changes and kB disappears in one step, so a single beat has to carry an item and a removal
  // together.
  SetEvents({Ev(kA, "completed", 6)});
  host_.Updates->Notify();
  auto changed = s->NextOf("heartbeat");
  ASSERT_TRUE(changed);
  EXPECT_EQ(base::json::number(&*changed, "Seq"), 3);
  ASSERT_EQ(Ids(*changed), std::vector<std::string>{kA});
  EXPECT_EQ(base::json::str(&base::json::list(&*changed, "Items")[0], "status"), "completed");
  EXPECT_EQ(base::json::Write(changed->at("Removed")), R"([")" + kB + R"("])");

  // A new connection starts a new sequence with every event.
  s->Drop();
  // Run reports offline after the old connection has ended and before it pauses and dials again.
  EXPECT_EQ(NextOnline(), false);
  auto again = AcceptReady(false, true);
  ASSERT_TRUE(again);
  auto restart = again->NextOf("heartbeat");
  ASSERT_TRUE(restart);
  // The index lives inside sendHeartbeats, so the new connection starts with an empty one: Seq is
  // 1 again and kA is sent although it has not changed since the last beat.
  EXPECT_EQ(base::json::number(&*restart, "Seq"), 1);
  EXPECT_EQ(Ids(*restart), std::vector<std::string>{kA});
}

TEST_F(Heartbeats, TicksWithoutAnUpdatesQueueAndAClosedQueueDoesNotSpin) {
  opts_.timing.heartbeat = 100ms;
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed queue" : "no queue");
    host_.Updates = closed ? std::make_shared<base::Signal>() : nullptr;
    // Closed before Start, so the task meets the closed queue in its first wait. A closed queue is
    // ready at once each time; if the task kept selecting on it, beats would follow each other
    // without pause and break the upper bound below.
    if (closed) host_.Updates->channel().Close();
    Start();
    auto s = AcceptReady();
    ASSERT_TRUE(s);
    int beats = 0;
    auto until = Clock::now() + 550ms;
    while (Clock::now() < until) {
      // The remaining time is worked out anew for each wait, so the last one ends with the window.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !s->NextOf("heartbeat", left)) break;
      ++beats;
    }
    // One beat at once and ticks at about 100, 200, 300, 400 and 500 ms make 6 in the window; the
    // bounds leave room for scheduling delays.
    EXPECT_GE(beats, 4);
    EXPECT_LE(beats, 7);
  }
}

}  // namespace
}  // namespace zarn::transport
