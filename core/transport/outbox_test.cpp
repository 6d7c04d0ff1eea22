/*
 * Drives the outbox against a fake channel whose buffered amount the tests set by hand. Sender
 * threads hand replies in, the writer thread cuts them up, and the tests compare the recorded
 * pieces by id letter, size and last flag. Many tests queue replies before starting the writer, or
 * wait for each admission, because the order of arrival decides the result.
 */
#include "core/transport/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/testing/datachannel_fake.h"

namespace zarn::transport {
namespace {

using std::chrono::milliseconds;
using testing::EventuallyTrue;
using testing::PieceChannel;

// The 32 characters are all the same, so the first one is enough to tell replies apart in Order()
// and Body().
std::string Id(char c) { return std::string(32, c); }

// An outbox with its writer on a fake channel; the writer starts on Start().
class OutboxTest : public ::testing::Test {
 protected:
  // Cancelling comes first because it releases both the blocked Send calls and Run. Clearing the
  // vector and assigning an empty thread then join them; without the cancel those joins could wait
  // forever.
  ~OutboxTest() override {
    peer_.cancel();
    senders_.clear();
    writer_ = std::jthread();
  }

  void Start() {
    writer_ = std::jthread([this] {
      outbox_.Run(
          peer_.ctx, ch_, [this] { return active_.load(); },
          [this] {
            cancelled_ = true;
            peer_.cancel();
          },
          clock_);
    });
  }

  // Hands a reply in from a task of its own, as a request task would.
  std::shared_ptr<std::atomic<bool>> Send(const std::string& id, size_t bytes, int priority,
                                          base::Context ctx = base::Context::Background(),
                                          std::optional<Timing> timing = std::nullopt) {
    // The ready time is taken here on the fake clock, when the reply is made and not when it is
    // queued, so a later Advance shows up in "sendMs".
    Response r;
    r.ctx = ctx;
    r.id = id;
    r.raw = Body(id, bytes);
    r.priority = priority;
    r.ready = clock_.Now();
    r.timing = std::move(timing);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    senders_.emplace_back([this, r = std::move(r), returned]() mutable {
      outbox_.Send(peer_.ctx, std::move(r));
      returned->store(true);
    });
    return returned;
  }

  // Every 997th byte is replaced by a value that depends on its position, such as 244 at offset
  // 997. As 12'000 is not a multiple of 997, the marks fall at other offsets in each piece, and
  // swapped or repeated pieces would not compare equal.
  static std::string Body(const std::string& id, size_t bytes) {
    std::string s(bytes, id[0]);
    for (size_t i = 0; i < bytes; i += 997) s[i] = static_cast<char>(i % 251);
    return s;
  }

  // Waits until every reply handed in so far was taken by the writer or
  // lies in its queue.
  void WaitQueued(size_t n) {
    ASSERT_TRUE(EventuallyTrue([&] { return outbox_.QueuedForTesting() == n; }));
  }
  // Waits until the writer has taken in n replies.
  void WaitAdmitted(size_t n) {
    ASSERT_TRUE(EventuallyTrue([&] { return outbox_.AdmittedForTesting() == n; }));
  }

  // (id letter, chunk size, last) of every piece sent.
  std::vector<std::tuple<char, size_t, bool>> Order() {
    std::vector<std::tuple<char, size_t, bool>> out;
    for (const Piece& p : ch_.SentPieces()) out.emplace_back(p.id[0], p.chunk.size(), p.last);
    return out;
  }

  base::FakeClock clock_;
  PieceChannel ch_;
  base::ContextAndCancel peer_ = base::WithCancel(base::Context::Background());
  std::atomic<bool> active_{true};
  std::atomic<bool> cancelled_{false};
  Outbox outbox_;
  std::vector<std::jthread> senders_;
  std::jthread writer_;
};

TEST_F(OutboxTest, RepliesOfOneClassTakeTurnsPieceByPiece) {
  // Nothing takes from the queue before Start(), so waiting for the counts 1 and 2 fixes that 'a'
  // arrives ahead of 'b'.
  auto a = Send(Id('a'), 30'000, 2);
  WaitQueued(1);
  auto b = Send(Id('b'), 30'000, 2);
  WaitQueued(2);
  Start();
  ASSERT_TRUE(EventuallyTrue([&] { return a->load() && b->load(); }));
  using T = std::tuple<char, size_t, bool>;
  EXPECT_EQ(Order(),
            (std::vector<T>{T{'a', 12'000, false}, T{'b', 12'000, false}, T{'a', 12'000, false},
                            T{'b', 12'000, false}, T{'a', 6'000, true}, T{'b', 6'000, true}}));
  auto replies = ch_.Replies();
  EXPECT_TRUE(replies[Id('a')].body == Body(Id('a'), 30'000));
  EXPECT_TRUE(replies[Id('b')].body == Body(Id('b'), 30'000));
}

// At 12'000 bytes the first piece already reaches the end and is marked last, with no empty piece
// after it; one more byte costs a second piece of size 1.
TEST_F(OutboxTest, CutsAtTwelveThousandBytes) {
  Send(Id('a'), 12'000, 1);
  WaitQueued(1);
  Send(Id('b'), 12'001, 1);
  WaitQueued(2);
  Start();
  ASSERT_TRUE(ch_.WaitFor([&] { return ch_.Sent().size() == 3; }));
  using T = std::tuple<char, size_t, bool>;
  EXPECT_EQ(Order(),
            (std::vector<T>{T{'a', 12'000, true}, T{'b', 12'000, false}, T{'b', 1, true}}));
}

TEST_F(OutboxTest, ALowerClassOvertakesAHalfSentReply) {
  // After the first piece the buffer fills past class 3's watermark but
  // stays under class 0's.
  ch_.OnSend([this](size_t index, const std::string&) {
    // 60'000 is above the 49'152 of class 3 and below the 131'072 of class 0, so 'c' has to wait
    // while both pieces of 'z' go out.
    if (index == 0) ch_.SetBuffered(60'000);
  });
  Start();
  Send(Id('c'), 30'000, 3);
  ASSERT_TRUE(ch_.WaitFor([&] { return ch_.Sent().size() == 1; }));
  auto control = Send(Id('z'), 20'000, 0);
  // The buffer is freed only after the control reply is complete, so its second piece also has to
  // overtake 'c'.
  ASSERT_TRUE(EventuallyTrue([&] { return control->load(); }));
  ch_.SetBuffered(0);
  ch_.FireLow();
  ASSERT_TRUE(ch_.WaitFor([&] { return ch_.Sent().size() == 5; }));
  using T = std::tuple<char, size_t, bool>;
  EXPECT_EQ(Order(),
            (std::vector<T>{T{'c', 12'000, false}, T{'z', 12'000, false}, T{'z', 8'000, true},
                            T{'c', 12'000, false}, T{'c', 6'000, true}}));
}

TEST_F(OutboxTest, EachClassWaitsForItsWatermark) {
  Start();
  for (int cls = 0; cls < 4; ++cls) {
    SCOPED_TRACE(cls);
    size_t before = ch_.Sent().size();
    // Raised before the reply is handed in, so the writer never sees it with room in the buffer.
    // For class 0 this is 131'073 against 131'072, one byte too many.
    ch_.SetBuffered(kWatermarks[cls] + 1);
    Send(Id(static_cast<char>('a' + cls)), 10, cls);
    // Several re-checks pass without a piece.
    std::this_thread::sleep_for(milliseconds(35));
    EXPECT_EQ(ch_.Sent().size(), before);
    // At the watermark it goes, on the next re-check even without a low event.
    ch_.SetBuffered(kWatermarks[cls]);
    EXPECT_TRUE(ch_.WaitFor([&] { return ch_.Sent().size() == before + 1; }, milliseconds(2000)));
  }
}

TEST_F(OutboxTest, AControlReplyGoesWhileAnOrdinaryOneWaitsForTheBuffer) {
  // Between the 98'304 of class 1 and the 131'072 of class 0: whichever reply arrives first, only
  // the control one may go.
  ch_.SetBuffered(100'000);
  Start();
  Send(Id('o'), 10, 1);
  Send(Id('c'), 10, 0);
  ASSERT_TRUE(ch_.WaitFor([&] { return !ch_.Sent().empty(); }));
  std::this_thread::sleep_for(milliseconds(30));
  ASSERT_EQ(ch_.Sent().size(), 1u);
  EXPECT_EQ(ch_.SentPieces()[0].id, Id('c'));
  // Exactly at the mark is enough, because the writer waits only while the amount is above it.
  ch_.SetBuffered(98'304);
  ch_.FireLow();
  ASSERT_TRUE(ch_.WaitFor([&] { return ch_.Sent().size() == 2; }));
  EXPECT_EQ(ch_.SentPieces()[1].id, Id('o'));
}

// The budget is one running total for all classes, compared with a limit that depends on the
// class. It goes 80, 88, then 96 MiB; after that class 1 and class 0 both have nothing left, and a
// single byte becomes the budget reply.
TEST_F(OutboxTest, BudgetReplacesRepliesThatDoNotFit) {
  ch_.SetBuffered(1 << 30);  // nothing is sent while the budget fills
  Start();
  auto [big_ctx, cancel_big] = base::WithCancel(base::Context::Background());
  Send(Id('x'), kMaxReplyBytes, 2, big_ctx);
  // Each reply must be admitted before the next is sent, since what fits depends on the total at
  // that moment.
  WaitAdmitted(1);
  Send(Id('y'), 8 * 1024 * 1024, 2, big_ctx);  // 88 MiB admitted
  WaitAdmitted(2);
  Send(Id('b'), 8 * 1024 * 1024, 0);  // exactly 96 MiB
  WaitAdmitted(3);
  Send(Id('a'), 1, 1);  // over 88 MiB
  WaitAdmitted(4);
  Send(Id('c'), 1, 0);  // over 96 MiB
  WaitAdmitted(5);
  // Too large by itself, whatever the total. It shares the cancelled context, so not even its
  // replacement text reaches the channel.
  Send(Id('d'), kMaxReplyBytes + 1, 0, big_ctx);  // over the largest reply
  WaitAdmitted(6);
  cancel_big();  // frees the budget, so nothing after this is judged again
  ch_.SetBuffered(0);
  ch_.FireLow();
  ASSERT_TRUE(ch_.WaitFor([&] { return ch_.ReplyTo(Id('a')).has_value(); }));
  auto replies = ch_.Replies();
  EXPECT_EQ(replies[Id('a')].body, kBudgetReply);
  EXPECT_TRUE(replies[Id('b')].body == Body(Id('b'), 8 * 1024 * 1024));
  EXPECT_EQ(replies[Id('c')].body, kBudgetReply);
  EXPECT_EQ(replies.count(Id('x')) + replies.count(Id('y')) + replies.count(Id('d')), 0u);
  EXPECT_EQ(kBudgetReply.size(), 48u);
}

TEST_F(OutboxTest, ACancelledReplyIsDroppedHalfSentAndItsSenderReleased) {
  ch_.OnSend([this](size_t index, const std::string&) {
    // Index 1 is the second piece, so the buffer fills with 24'000 of 50'000 bytes sent and the
    // writer is held in the middle of the reply.
    if (index == 1) ch_.SetBuffered(1 << 30);
  });
  Start();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto returned = Send(Id('r'), 50'000, 1, ctx);
  ASSERT_TRUE(ch_.WaitFor([&] { return ch_.Sent().size() == 2; }));
  cancel();
  // The sender does not wait for the writer's next pass.
  EXPECT_TRUE(EventuallyTrue([&] { return returned->load(); }, milliseconds(2000)));
  // With room again, the next pass removes 'r' before choosing, so no third piece of it appears
  // ahead of 'n'.
  ch_.SetBuffered(0);
  outbox_.Wake();
  auto next = Send(Id('n'), 10, 1);
  ASSERT_TRUE(EventuallyTrue([&] { return next->load(); }));
  using T = std::tuple<char, size_t, bool>;
  EXPECT_EQ(Order(),
            (std::vector<T>{T{'r', 12'000, false}, T{'r', 12'000, false}, T{'n', 10, true}}));
}

TEST_F(OutboxTest, OnlyTheLastPieceOfATimedReplyCarriesTiming) {
  Send(Id('t'), 20'000, 1, base::Context::Background(), Timing{{"queueMs", 3}});
  WaitQueued(1);
  Send(Id('u'), 10, 1);
  WaitQueued(2);
  // The fake clock moves only here, after both replies were stamped and before the writer runs,
  // which makes "sendMs" exactly 7. The short 'u' takes its turn between the two pieces of 't', so
  // the timing sits on the third piece.
  clock_.Advance(milliseconds(7));
  Start();
  ASSERT_TRUE(ch_.WaitFor([&] { return ch_.Sent().size() == 3; }));
  auto pieces = ch_.SentPieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_FALSE(pieces[0].timing.has_value());
  EXPECT_FALSE(pieces[1].timing.has_value());  // 'u', untimed
  EXPECT_EQ(pieces[2].timing, (Timing{{"queueMs", 3}, {"sendMs", 7}}));
}

TEST_F(OutboxTest, WriterEndsThePeerWhenItCannotWrite) {
  struct Case {
    const char* name;
    bool inactive;
    bool refuse;
  };
  for (const Case& c : {Case{"link inactive", true, false}, Case{"send refused", false, true}}) {
    SCOPED_TRACE(c.name);
    // Channel, context and outbox are new for each case, because the writer cancels the context
    // and returns.
    PieceChannel ch;
    if (c.refuse) ch.FailSends();
    base::ContextAndCancel peer = base::WithCancel(base::Context::Background());
    std::atomic<bool> ended{false};
    Outbox outbox;
    std::jthread writer([&] {
      outbox.Run(
          peer.ctx, ch, [&] { return !c.inactive; },
          [&] {
            ended = true;
            peer.cancel();
          },
          clock_);
    });
    Response r;
    // On this path Run returns without setting the entry's event, so it is the cancelled peer
    // context that lets the Send below return.
    r.ctx = peer.ctx;
    r.id = Id('a');
    r.raw = "{}";
    outbox.Send(peer.ctx, std::move(r));  // returns once the peer ended
    // The join ends only if Run returned by itself after the cancel; the checks then look at a
    // finished writer.
    writer.join();
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(ch.Sent().empty());
  }
}

}  // namespace
}  // namespace zarn::transport
