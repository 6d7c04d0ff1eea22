/*
 * Drives the sync feed through its public Frame call and checks which replies become snapshots and
 * which become deltas. A test reads a frame, takes streamId and eventSeq from the reply, and hands
 * them back through Opts as a polling client would. FeedTest keeps one feed on a fake clock, so
 * idle time and the order of last use are set by hand; tests that need sequence numbers to start
 * at 1 for each case build their own Feed. The last test replays random edits and compares a
 * client fed by deltas with a full snapshot.
 */
#include "core/syncfeed/feed.h"

#include <gtest/gtest.h>

#include <random>

namespace zarn::syncfeed {
namespace {

namespace bj = boost::json;
namespace json = base::json;
using namespace std::chrono_literals;

// The turn and role are fixed, so two messages differ in fingerprint just by id or text.
bj::object Msg(const std::string& id, const std::string& text) {
  return bj::object{{"id", id}, {"turnId", "t"}, {"role", "assistant"}, {"text", text}};
}

bj::object FrameOf(std::vector<bj::object> msgs, const std::string& status = "idle") {
  bj::array list;
  for (auto& m : msgs) list.push_back(std::move(m));
  return bj::object{{"id", "th"}, {"status", status}, {"messages", std::move(list)}};
}

// A null after leaves the member out altogether, so Opts(id) tests a missing afterSeq and Opts(id,
// 0) one out of range.
bj::object Opts(const std::string& stream = "", bj::value after = nullptr) {
  bj::object o{{"syncVersion", 1}};
  if (!stream.empty()) o["streamId"] = stream;
  if (!after.is_null()) o["afterSeq"] = after;
  return o;
}

// Throws on a snapshot, which has no changes member; check syncMode first.
std::vector<int64_t> Indices(const bj::object& out) {
  std::vector<int64_t> v;
  for (const auto& c : out.at("changes").as_array()) v.push_back(c.at("index").as_int64());
  return v;
}

// The edges are tried as integer and as double: 2^53 - 1 passes and 2^53 gives 0. Text goes
// through the number parser, so "1e2" is 100, while "12.5" and " 12x" give 0.
TEST(Sequence, AcceptsEveryNumberFormInRangeOnly) {
  struct Case {
    bj::value v;
    int64_t want;
  } cases[] = {
      {1, 1},
      {kMaxSequence, kMaxSequence},
      {kMaxSequence + 1, 0},
      {0, 0},
      {-3, 0},
      {bj::value(uint64_t{18'000'000'000'000'000'000u}), 0},
      {bj::value(uint64_t{7}), 7},
      {7.0, 7},
      {7.5, 0},
      {9007199254740991.0, kMaxSequence},
      {9007199254740992.0, 0},
      {0.5, 0},
      {"12", 12},
      {"12.0", 12},
      {"1e2", 100},
      {"12.5", 0},
      {"\"12\"", 0},
      {" 12x", 0},
      {"", 0},
      {true, 0},
      {nullptr, 0},
      {bj::array{1}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sequence(&c.v), c.want) << json::Write(c.v);
  EXPECT_EQ(sequence(nullptr), 0);
}

class FeedTest : public ::testing::Test {
 protected:
  // Copies the frame, because Frame moves the messages out of its argument and the tests compare
  // against the original afterwards.
  bj::object Read(const bj::object& frame, const bj::object& opts, const std::string& key = "k") {
    return feed_.Frame(key, opts, frame);
  }
  // Must stand before feed_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  base::FakeClock clock_;
  Feed feed_{clock_};
};

TEST_F(FeedTest, FirstReadIsASnapshotAndAnUnchangedRepeatAnEmptyDelta) {
  auto frame = FrameOf({Msg("a", "one"), Msg("b", "two")});
  auto first = Read(frame, Opts());
  EXPECT_EQ(first.at("syncMode"), "snapshot");
  std::string id(first.at("streamId").as_string());
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(first.at("eventSeq"), 1);
  EXPECT_EQ(first.at("messageCount"), 2);
  EXPECT_EQ(first.at("messages"), frame.at("messages"));
  EXPECT_FALSE(first.contains("baseSeq") || first.contains("changes"));

  auto again = Read(frame, Opts(id, 1));
  // The same content does not raise eventSeq, so the client stays at 1 and gets no changes.
  EXPECT_EQ(again.at("syncMode"), "delta");
  EXPECT_EQ(again.at("baseSeq"), 1);
  EXPECT_EQ(again.at("eventSeq"), 1);
  EXPECT_EQ(again.at("streamId"), bj::value(id));
  EXPECT_TRUE(again.at("changes").as_array().empty());
  EXPECT_FALSE(again.contains("messages"));
  // Members other than the messages are sent in full with a delta too.
  EXPECT_EQ(again.at("status"), "idle");
}

// Messages are compared by position, not by id. When a is lost, b now stands where a was and c
// where b was, so 0 and 1 both count as changed. A new status raises eventSeq to 2 with no changed
// message.
TEST_F(FeedTest, DeltasCarryExactlyTheChangedPositions) {
  struct Case {
    const char* name;
    bj::object next;
    std::vector<int64_t> changed;
  } cases[] = {
      {"status only",
       FrameOf({Msg("a", "one"), Msg("b", "two"), Msg("c", "three")}, "running"),
       {}},
      {"text grew", FrameOf({Msg("a", "one"), Msg("b", "two!"), Msg("c", "three")}), {1}},
      {"appended",
       FrameOf({Msg("a", "one"), Msg("b", "two"), Msg("c", "three"), Msg("d", "four")}),
       {3}},
      {"lost the oldest", FrameOf({Msg("b", "two"), Msg("c", "three")}), {0, 1}},
  };
  for (auto& c : cases) {
    // A new feed for each case makes the first read sequence 1 and the second 2.
    Feed feed(clock_);
    auto first =
        feed.Frame("k", Opts(), FrameOf({Msg("a", "one"), Msg("b", "two"), Msg("c", "three")}));
    auto out = feed.Frame("k", Opts(std::string(first.at("streamId").as_string()), 1), c.next);
    ASSERT_EQ(out.at("syncMode"), "delta") << c.name;
    EXPECT_EQ(out.at("eventSeq"), 2) << c.name;
    EXPECT_EQ(Indices(out), c.changed) << c.name;
    EXPECT_EQ(out.at("messageCount"), static_cast<int64_t>(c.next.at("messages").as_array().size()))
        << c.name;
    for (const auto& ch : out.at("changes").as_array()) {
      EXPECT_EQ(ch.at("message"), c.next.at("messages").as_array()[ch.at("index").as_int64()])
          << c.name;
    }
  }
}

// Each case lacks a usable pair of stream id and sequence: 1.5 is read as 0, and 2 lies beyond the
// stream's 1. The frame stays the same, so the stream keeps its id and its sequence.
TEST_F(FeedTest, ClientStateThatCannotBeServedGetsASnapshot) {
  auto frame = FrameOf({Msg("a", "one")});
  auto first = Read(frame, Opts());
  std::string id(first.at("streamId").as_string());
  struct Case {
    const char* name;
    bj::object opts;
  } cases[] = {
      {"afterSeq 0", Opts(id, 0)},
      {"no afterSeq", Opts(id)},
      {"fractional", Opts(id, 1.5)},
      {"from the future", Opts(id, 2)},
      {"other stream", Opts("AAAAAAAAAAAAAAAAAAAAAAAAAA", 1)},
      {"stream id not a text", bj::object{{"syncVersion", 1}, {"streamId", 5}, {"afterSeq", 1}}},
  };
  for (auto& c : cases) {
    auto out = Read(frame, c.opts);
    EXPECT_EQ(out.at("syncMode"), "snapshot") << c.name;
    EXPECT_EQ(out.at("streamId"), bj::value(id)) << c.name;  // the stream itself is kept
    EXPECT_EQ(out.at("eventSeq"), 1) << c.name;
  }
}

TEST_F(FeedTest, ADeltaReachesBack128SequencesAndNoFurther) {
  auto first = Read(FrameOf({Msg("a", "0")}), Opts());
  std::string id(first.at("streamId").as_string());
  // Each text differs from the one before, so 129 reads raise the sequence from 1 to 130, even
  // though these reads ask for no delta.
  for (int i = 1; i <= 129; ++i) Read(FrameOf({Msg("a", std::to_string(i))}), Opts());
  auto last = FrameOf({Msg("a", "129")});
  EXPECT_EQ(Read(last, Opts(id, 2)).at("syncMode"), "delta");  // 130 - 2 = 128
  // 130 - 1 = 129 is one more than kMaxGap.
  EXPECT_EQ(Read(last, Opts(id, 1)).at("syncMode"), "snapshot");
}

TEST_F(FeedTest, MoreThan512ChangesBecomeASnapshot) {
  std::vector<bj::object> before, after512, after513;
  for (int i = 0; i < 600; ++i) before.push_back(Msg(std::to_string(i), "x"));
  after512 = before;
  after513 = before;
  for (int i = 0; i < 512; ++i) after512[i]["text"] = "y";
  for (int i = 0; i < 513; ++i) after513[i]["text"] = "y";
  // 512 changes still fit kMaxChanges; 513 do not. The sequence reaches 2 either way, since the
  // change is recorded whatever form the reply takes.
  for (auto [next, mode] : {std::pair{after512, "delta"}, std::pair{after513, "snapshot"}}) {
    Feed feed(clock_);
    auto first = feed.Frame("k", Opts(), FrameOf(before));
    auto out =
        feed.Frame("k", Opts(std::string(first.at("streamId").as_string()), 1), FrameOf(next));
    EXPECT_EQ(out.at("syncMode"), mode);
    EXPECT_EQ(out.at("eventSeq"), 2);
  }
}

TEST_F(FeedTest, TheFeedStaysOutOfCursorReadsAndOtherVersions) {
  auto frame = FrameOf({Msg("a", "one")});
  // A member the feed would normally drop; finding it unchanged in the reply shows the frame was
  // passed through whole.
  frame["syncMode"] = "kept";
  for (const bj::object& opts :
       {bj::object{{"syncVersion", 1}, {"cursor", nullptr}}, bj::object{{"syncVersion", 2}},
        bj::object{}, bj::object{{"syncVersion", "2"}}}) {
    EXPECT_EQ(Read(frame, opts), frame) << json::Write(opts);
  }
  // "1" as text is version 1.
  EXPECT_EQ(Read(frame, bj::object{{"syncVersion", "1"}}).at("syncMode"), "snapshot");
}

// The stale members must not leak into a snapshot: changes and baseSeq vanish, and eventSeq 99
// gives way to the stream's own 1.
TEST_F(FeedTest, OwnMembersOfTheFrameAreReplaced) {
  bj::object frame = FrameOf({Msg("a", "one")});
  frame["changes"] = "stale";
  frame["baseSeq"] = 9;
  frame["eventSeq"] = 99;
  auto out = Read(frame, Opts());
  EXPECT_FALSE(out.contains("changes") || out.contains("baseSeq"));
  EXPECT_EQ(out.at("eventSeq"), 1);
}

TEST_F(FeedTest, FramesThatCannotBeFingerprintedGetANewStreamEveryTime) {
  std::vector<bj::object> many;
  // The condition is <=, so this makes kMaxMessages + 1 messages, one too many.
  for (size_t i = 0; i <= kMaxMessages; ++i) many.push_back(Msg(std::to_string(i), "x"));
  bj::object notObjects{{"messages", bj::array{1, 2}}};
  bj::object notAList{{"messages", "text"}};
  struct Case {
    const char* name;
    bj::object frame;
    std::string key;
    int64_t count;
  } cases[] = {
      {"4,097 messages", FrameOf(many), "k", 4097},
      {"entries not objects", notObjects, "k", 2},
      {"not a list", notAList, "k", 0},
      {"empty key", FrameOf({Msg("a", "one")}), "", 1},
  };
  for (auto& c : cases) {
    auto one = Read(c.frame, Opts(), c.key);
    // Hands back the id and sequence just received. Had the first read stored its stream, this
    // would be a delta.
    auto two = Read(c.frame, Opts(std::string(one.at("streamId").as_string()), 1), c.key);
    EXPECT_EQ(two.at("syncMode"), "snapshot") << c.name;
    EXPECT_NE(one.at("streamId"), two.at("streamId")) << c.name;
    EXPECT_EQ(two.at("eventSeq"), 1) << c.name;
    EXPECT_EQ(two.at("messageCount"), c.count) << c.name;
    EXPECT_EQ(two.at("messages"), c.frame.at("messages")) << c.name;
  }
  // Checked before the reads below, which do store a stream under "k".
  EXPECT_EQ(feed_.streamsForTesting(), 0u);
  // A missing or null list is an empty one.
  auto none = Read(bj::object{{"id", "x"}, {"messages", nullptr}}, Opts());
  EXPECT_EQ(none.at("messages"), bj::array{});
  EXPECT_EQ(Read(bj::object{{"id", "x"}}, Opts()).at("messageCount"), 0);
}

TEST_F(FeedTest, StreamsAreReplacedWhenIdleOrAtTheLastSequence) {
  auto frame = FrameOf({Msg("a", "one")});
  auto first = Read(frame, Opts());
  std::string id(first.at("streamId").as_string());
  clock_.Advance(599s);
  EXPECT_EQ(Read(frame, Opts(id, 1)).at("syncMode"), "delta");  // and seen again now
  // Idle time runs from the last read, not from the stream's start: the read at 599 s renewed it.
  // Exactly 600 s already counts as idle.
  clock_.Advance(600s);
  auto idle = Read(frame, Opts(id, 1));
  EXPECT_EQ(idle.at("syncMode"), "snapshot");
  EXPECT_NE(idle.at("streamId"), bj::value(id));

  // At 2^53 - 2 a change still counts up; at 2^53 - 1 a new stream starts.
  id = std::string(idle.at("streamId").as_string());
  // Changes the stored number directly, so the client's afterSeq has to be set to the same value
  // to get a delta.
  feed_.setSequenceForTesting("k", kMaxSequence - 1);
  auto top = Read(FrameOf({Msg("a", "two")}), Opts(id, kMaxSequence - 1));
  EXPECT_EQ(top.at("syncMode"), "delta");
  EXPECT_EQ(top.at("eventSeq"), kMaxSequence);
  // The text is the same as before, so it is the exhausted sequence, not a change, that starts the
  // new stream.
  auto fresh = Read(FrameOf({Msg("a", "two")}), Opts(id, kMaxSequence));
  EXPECT_EQ(fresh.at("syncMode"), "snapshot");
  EXPECT_NE(fresh.at("streamId"), bj::value(id));
  EXPECT_EQ(fresh.at("eventSeq"), 1);
}

TEST_F(FeedTest, The129thStreamReplacesTheOneSeenLeastRecently) {
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) {
    ids.push_back(std::string(Read(FrameOf({Msg("a", "x")}), Opts(), "key" + std::to_string(i))
                                  .at("streamId")
                                  .as_string()));
    // Gives each stream its own last-seen time; with equal times the order of replacement would
    // not be defined by the test.
    clock_.Advance(1ms);
  }
  // key0 is seen again, so key1 is now the least recent.
  EXPECT_EQ(Read(FrameOf({Msg("a", "x")}), Opts(ids[0], 1), "key0").at("syncMode"), "delta");
  clock_.Advance(1ms);
  Read(FrameOf({Msg("a", "x")}), Opts(), "key128");
  EXPECT_EQ(feed_.streamsForTesting(), 128u);
  // Reading key1 stores it again and pushes out key2, now the oldest. key0 was seen later, so the
  // next check still finds it.
  auto evicted = Read(FrameOf({Msg("a", "x")}), Opts(ids[1], 1), "key1");
  EXPECT_EQ(evicted.at("syncMode"), "snapshot");
  EXPECT_NE(evicted.at("streamId"), bj::value(ids[1]));
  EXPECT_EQ(Read(FrameOf({Msg("a", "x")}), Opts(ids[0], 1), "key0").at("syncMode"), "delta");
}

// The limit counts stamps over all streams, so one small frame can push out a large one.
TEST_F(FeedTest, The32769thStampReplacesTheOldestStream) {
  std::vector<bj::object> full;
  for (size_t i = 0; i < kMaxMessages; ++i) full.push_back(Msg(std::to_string(i), "x"));
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {  // 8 x 4,096 = 32,768 stamps
    ids.push_back(std::string(
        Read(FrameOf(full), Opts(), "key" + std::to_string(i)).at("streamId").as_string()));
    clock_.Advance(1ms);
  }
  EXPECT_EQ(feed_.slotsForTesting(), kMaxStamps);
  Read(FrameOf({Msg("a", "x")}), Opts(), "one more");
  EXPECT_EQ(feed_.streamsForTesting(), 8u);
  // key0 gives up its 4,096 stamps and the new stream adds one: 32,768 - 4,096 + 1 = 28,673.
  EXPECT_EQ(feed_.slotsForTesting(), kMaxStamps - kMaxMessages + 1);
  // Storing key0 again would make 32,769 stamps, so key1 goes as well; key7 is recent enough to
  // stay.
  EXPECT_EQ(Read(FrameOf(full), Opts(ids[0], 1), "key0").at("syncMode"), "snapshot");
  EXPECT_EQ(Read(FrameOf(full), Opts(ids[7], 1), "key7").at("syncMode"), "delta");
}

// The client's view: the snapshot's members and messages, changed by deltas.
struct ClientView {
  bj::object header;
  bj::array messages;
  void Apply(const bj::object& out) {
    // Each reply carries the full set of other members, so starting empty also drops those the new
    // frame no longer has.
    header.clear();
    for (const auto& kv : out) {
      std::string_view k = kv.key();
      // Leaves out the members that differ between a delta and a snapshot of the same state, so
      // headers from both can be compared. streamId and eventSeq stay, as the next request needs
      // them.
      if (k != "messages" && k != "changes" && k != "baseSeq" && k != "syncMode")
        header[k] = kv.value();
    }
    if (out.at("syncMode") == "snapshot") {
      messages = out.at("messages").as_array();
      return;
    }
    // Must come before the changes are written: it cuts off removed messages at the end and makes
    // room for indexes past the old size. New slots stay null until a change fills them.
    messages.resize(out.at("messageCount").as_int64());
    for (const auto& c : out.at("changes").as_array())
      messages[c.at("index").as_int64()] = c.at("message");
  }
};

TEST_F(FeedTest, ADeltaAppliedToThePreviousFrameGivesTheNextSnapshot) {
  // A fixed seed gives the same edits on each run, so a failing step number can be reproduced.
  std::mt19937 rng(7);
  std::vector<bj::object> msgs{Msg("m0", "start")};
  std::string status = "idle";
  ClientView client;
  client.Apply(Read(FrameOf(msgs, status), Opts()));
  int next = 1;
  for (int step = 0; step < 400; ++step) {
    switch (rng() % 6) {
      case 0:
        msgs.push_back(Msg("m" + std::to_string(next++), "new"));
        break;
      case 1:
        // Shifts the remaining messages down by one position, the case that changes the most
        // indexes at once.
        if (!msgs.empty()) msgs.erase(msgs.begin());
        break;
      case 2:
        if (!msgs.empty()) msgs[rng() % msgs.size()]["text"] = "edit " + std::to_string(step);
        break;
      case 3:
        status = status == "idle" ? "running" : "idle";
        break;
      case 4:
        if (!msgs.empty()) msgs.pop_back();
        break;
      default:
        break;  // nothing changed
    }
    auto frame = FrameOf(msgs, status);
    // Sends back the id and sequence from the last reply applied, as a real client does.
    auto delta = Read(frame, Opts(std::string(client.header.at("streamId").as_string()),
                                  client.header.at("eventSeq")));
    // A delta is due at each step: the client is at most one sequence behind, the clock stands
    // still, and 400 steps stay far below the message and change limits.
    ASSERT_EQ(delta.at("syncMode"), "delta") << step;
    client.Apply(delta);
    ClientView fresh;
    // Reads the same frame without a client state to get the full snapshot. Nothing changed since
    // the delta, so eventSeq is the same and the headers must match.
    fresh.Apply(Read(frame, Opts()));
    ASSERT_EQ(fresh.messages, client.messages) << step;
    ASSERT_EQ(fresh.header, client.header) << step;
  }
}

}  // namespace
}  // namespace zarn::syncfeed
