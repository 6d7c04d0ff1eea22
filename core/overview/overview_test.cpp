// Validation, report order, the cap and deltas of the thread-status overview.
#include "core/overview/overview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json.h"

namespace zarn::overview {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

const std::string kProject(40, 'a');

// The project comes last, unlike in Event, so that it can have a default; most cases do not care
// about it.
Event Ev(std::string id, std::string status, int64_t updated, std::string project = kProject) {
  return Event{std::move(project), std::move(id), std::move(status), updated};
}

// 16 characters, distinct per n.
std::string Id(int n) {
  // Pads to the shortest valid length: Id(7) is "thread-7" plus eight x. The prefix takes 7
  // characters, so n may have at most 9 digits, or the subtraction would wrap.
  std::string s = "thread-" + std::to_string(n);
  return s + std::string(16 - s.size(), 'x');
}

std::vector<std::string> Ids(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.ID);
  return out;
}

TEST(OverviewEvent, ValidatesIdProjectAndStatus) {
  struct Case {
    const char* name;
    Event event;
    bool valid;
  };
  // Exactly 16 characters and containing both allowed punctuation marks, so dropping one character
  // gives the longest ID that is too short.
  const std::string id16 = "abcdefghij-_0123";
  // The rows with a dot and with non-ASCII bytes are also 16 bytes long, so only the character
  // check can reject them. The literal with \xa9 is split because the digits after it would
  // otherwise be read as part of the hex escape. The last row has a negative time, which is valid
  // since Updated is not checked.
  const Case cases[] = {
      {"plain", Ev(id16, "running", 1), true},
      {"empty project", Ev(id16, "approval", 1, ""), true},
      {"id of 128", Ev(std::string(128, 'Z'), "question", 1), true},
      {"id of 15", Ev(id16.substr(1), "running", 1), false},
      {"id of 129", Ev(std::string(129, 'a'), "running", 1), false},
      {"id with a dot", Ev("abcdefghij.k0123", "running", 1), false},
      {"id with non-ASCII", Ev("abcdefghijk\xc3\xa9" "012", "running", 1), false},
      {"upper-case project", Ev(id16, "running", 1, std::string(40, 'A')), false},
      {"project of 39", Ev(id16, "running", 1, std::string(39, 'a')), false},
      {"project not hex", Ev(id16, "running", 1, std::string(40, 'g')), false},
      {"status waiting", Ev(id16, "waiting", 1), false},
      {"status in capitals", Ev(id16, "Running", 1), false},
      {"every known status", Ev(id16, "failed", -5), true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.event), c.valid) << c.name;
  EXPECT_EQ(rank("completed"), 2);
  EXPECT_EQ(rank(""), 3);
}

TEST(OverviewEvent, EncodesKeysInOrderAndLeavesOutAnEmptyProject) {
  // Compared as text, not as parsed JSON, because the key order is part of what is checked.
  EXPECT_EQ(base::json::Write(Encode(Ev(Id(1), "running", 7))),
            R"({"projectId":")" + kProject + R"(","id":")" + Id(1) +
                R"(","status":"running","updatedAt":7})");
  EXPECT_EQ(base::json::Write(Encode(Ev(Id(1), "failed", 7, ""))),
            R"({"id":")" + Id(1) + R"(","status":"failed","updatedAt":7})");
}

TEST(OverviewOrder, RankThenNewestThenId) {
  Index index;
  // Question and approval share rank 0, so the newer one, 4, leads 2. Running follows although its
  // time, 9, is the newest of all. The three finished events tie at 5 and fall back to the ID; 6
  // is passed in before 5 so that input order cannot give the right answer by chance.
  auto beat = index.Next({Ev(Id(1), "completed", 5), Ev(Id(2), "approval", 1),
                          Ev(Id(3), "running", 9), Ev(Id(4), "question", 3),
                          Ev(Id(6), "failed", 5), Ev(Id(5), "completed", 5)},
                         false);
  ASSERT_TRUE(beat.items);
  EXPECT_THAT(Ids(*beat.items), ElementsAre(Id(4), Id(2), Id(3), Id(1), Id(5), Id(6)));
}

TEST(OverviewIndex, WithoutDeltaEveryBeatIsFullWithSeqZero) {
  Index index;
  // The second round sends the same snapshot again and must still get the full list, where a delta
  // would be empty.
  for (int i = 0; i < 2; ++i) {
    // "bad" is shorter than 16 characters, so it is dropped without affecting its neighbour.
    auto beat = index.Next({Ev(Id(1), "running", 1), Ev("bad", "running", 1)}, false);
    EXPECT_EQ(beat.seq, 0u);
    ASSERT_TRUE(beat.items);
    EXPECT_THAT(Ids(*beat.items), ElementsAre(Id(1)));
    EXPECT_FALSE(beat.removed);
  }
  auto empty = index.Next({}, false);
  ASSERT_TRUE(empty.items);  // written as [], not null
  EXPECT_TRUE(empty.items->empty());
  EXPECT_FALSE(empty.removed);
}

TEST(OverviewIndex, LaterDuplicateWins) {
  Index index;
  auto beat = index.Next({Ev(Id(1), "running", 1), Ev(Id(1), "completed", 2)}, false);
  ASSERT_TRUE(beat.items);
  ASSERT_EQ(beat.items->size(), 1u);
  // The event that came later in the input is kept; Updated plays no part in that choice.
  EXPECT_EQ((*beat.items)[0].Status, "completed");
}

TEST(OverviewIndex, DeltaReportsChangesAndRemovals) {
  Index index;
  // With nothing remembered yet, the first delta reports every event.
  auto first = index.Next({Ev(Id(1), "running", 1), Ev(Id(2), "approval", 2)}, true);
  EXPECT_EQ(first.seq, 1u);
  ASSERT_TRUE(first.items);
  EXPECT_THAT(Ids(*first.items), ElementsAre(Id(2), Id(1)));
  EXPECT_FALSE(first.removed);

  // The same events in another order are no change, since the comparison goes by ID. The sequence
  // number still advances, so an empty delta is counted too.
  auto same = index.Next({Ev(Id(2), "approval", 2), Ev(Id(1), "running", 1)}, true);
  EXPECT_EQ(same.seq, 2u);
  EXPECT_FALSE(same.items);
  EXPECT_FALSE(same.removed);

  // A status change, a project change, a time change and a disappearance.
  auto next = index.Next({Ev(Id(1), "completed", 1), Ev(Id(3), "running", 4, "")}, true);
  EXPECT_EQ(next.seq, 3u);
  ASSERT_TRUE(next.items);
  // Id(3) is new and running, rank 1; Id(1) is now completed, rank 2. Changed events keep the
  // report order.
  EXPECT_THAT(Ids(*next.items), ElementsAre(Id(3), Id(1)));
  ASSERT_TRUE(next.removed);
  EXPECT_THAT(*next.removed, ElementsAre(Id(2)));

  // Id(1) differs only in its project and Id(3) only in its time; either is enough to be reported
  // again.
  auto moved = index.Next({Ev(Id(1), "completed", 1, std::string(40, 'b')), Ev(Id(3), "running", 5, "")},
                          true);
  ASSERT_TRUE(moved.items);
  EXPECT_THAT(Ids(*moved.items), ElementsAre(Id(3), Id(1)));

  // Offline: nothing left, everything removed.
  auto gone = index.Next({}, true);
  EXPECT_FALSE(gone.items);
  ASSERT_TRUE(gone.removed);
  EXPECT_THAT(*gone.removed, UnorderedElementsAreArray({Id(1), Id(3)}));
}

TEST(OverviewIndex, CapsAtTheLimitAndForgetsTheCut) {
  std::vector<Event> events;
  // 1,030 valid running events, newest first by number; plus invalid ones
  // that must not count against the cap.
  for (int i = 0; i < 1030; ++i) events.push_back(Ev(Id(i), "running", 10000 - i));
  // These IDs have two or three characters and so are invalid. Their time is the newest of all, so
  // they would take the first places if they were capped before being filtered.
  for (int i = 0; i < 20; ++i) events.push_back(Ev("x" + std::to_string(i), "running", 99999));

  Index index;
  auto full = index.Next(events, false);
  ASSERT_TRUE(full.items);
  ASSERT_EQ(full.items->size(), kMaxEvents);
  // Times fall from 10000 for Id(0), so numbers 0 to 1023 fill the 1,024 places and Id(1023), at
  // 8977, is the last one in.
  EXPECT_EQ(full.items->back().ID, Id(1023));

  // Delta: first report the six that will be cut, then the whole set.
  auto seen = index.Next({events.begin() + 1024, events.begin() + 1030}, true);
  ASSERT_TRUE(seen.items);
  EXPECT_EQ(seen.items->size(), 6u);
  auto capped = index.Next(events, true);
  ASSERT_TRUE(capped.items);
  EXPECT_EQ(capped.items->size(), kMaxEvents);
  ASSERT_TRUE(capped.removed);
  // The six are still in the snapshot, but rank behind 1,024 newer ones. For the receiver, being
  // cut is the same as being gone.
  EXPECT_THAT(*capped.removed, UnorderedElementsAreArray({Id(1024), Id(1025), Id(1026), Id(1027),
                                                          Id(1028), Id(1029)}));
  // The cut ones are not remembered: nothing changes next time.
  auto again = index.Next(events, true);
  EXPECT_FALSE(again.items);
  EXPECT_FALSE(again.removed);
}

}  // namespace
}  // namespace zarn::overview
