/*
 * Checks what callers see from contexts, channels, Select, signals, locks and semaphores, using a
 * second thread where a wait must be ended or observed from outside. Some waits end through short
 * real time-outs, while the last test advances a fake clock. Select answers with the index of the
 * chosen case, -1 when the context ended or -2 when the deadline passed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/mutex.h"

namespace zarn::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, ChildEndsWithParentAndKeepsItsOwnError) {
  auto parent = WithCancel(Context::Background());
  auto child = WithTimeout(parent.ctx, 10s);
  EXPECT_FALSE(child.ctx.Err());
  parent.cancel();
  // The wait is capped at 1s, well under the child's own 10s, so only the parent's cancel can end
  // it in time.
  ASSERT_TRUE(child.ctx.Done().WaitUntil(SteadyClock::now() + 1s));
  EXPECT_TRUE(Is(*child.ctx.Err(), kCanceled));
  child.cancel();
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  auto c = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(c.ctx.Done().WaitUntil(SteadyClock::now() + 2s));
  EXPECT_TRUE(Is(*c.ctx.Err(), kDeadlineExceeded));
  c.cancel();
  EXPECT_TRUE(Is(*c.ctx.Err(), kDeadlineExceeded));  // the first reason stays
}

TEST(Context, EarlierParentDeadlineStaysInForce) {
  auto parent = WithTimeout(Context::Background(), 1s);
  auto child = WithTimeout(parent.ctx, 30s);
  // The child asked for 30s but reports the parent's 1s deadline, exactly equal because it is
  // inherited, not computed again.
  EXPECT_EQ(child.ctx.Deadline(), parent.ctx.Deadline());
  child.cancel();
  parent.cancel();
}

TEST(Context, ValuesAreFoundThroughDerivation) {
  static const int key = 0;
  Context v = WithValue(Context::Background(), &key, std::make_shared<int>(7));
  auto c = WithCancel(v);
  ASSERT_TRUE(c.ctx.Value<int>(&key));
  EXPECT_EQ(*c.ctx.Value<int>(&key), 7);
  // Holds the same value as key, so the failed lookup shows that keys are compared by address, not
  // by content.
  static const int other = 0;
  EXPECT_FALSE(c.ctx.Value<int>(&other));
  c.cancel();
  EXPECT_FALSE(v.Ended());  // a value context ends only with its parent
}

TEST(AfterFunc, StopWaitsForARunningCallback) {
  auto c = WithCancel(Context::Background());
  std::atomic<bool> in{false}, out{false};
  AfterFunc af(c.ctx, [&] {
    in = true;
    // Holds the callback open long enough for Stop to be called during it; a Stop that did not
    // wait would return with out still false.
    std::this_thread::sleep_for(50ms);
    out = true;
  });
  // Cancelled on another thread, so that this one is free to call Stop while the callback runs.
  std::thread t([&] { c.cancel(); });
  while (!in) std::this_thread::yield();
  af.Stop();
  EXPECT_TRUE(out);
  t.join();
}

TEST(Channel, HandOverSendWaitsForReceiverAndWithdrawsOnCancel) {
  // Capacity 0 means there is no buffer: with no receiver, the Send below can only time out.
  Channel<int> ch(0);
  auto c = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(Is(ch.Send(c.ctx, 1).error(), kDeadlineExceeded));
  EXPECT_FALSE(ch.TryRecv());  // the withdrawn item is gone
  std::thread t([&] { EXPECT_TRUE(ch.Send(Context::Background(), 2).ok()); });
  auto r = ch.Recv(Context::Background());
  ASSERT_TRUE(r.ok());
  // The outer layer is the Result, the inner one the optional item, which is empty once a closed
  // channel is drained.
  EXPECT_EQ(**r, 2);
  t.join();
  c.cancel();
}

TEST(Channel, CloseDrainsThenReportsEnd) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // Both slots are taken, so the third item is refused without waiting.
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_EQ(**ch.Recv(Context::Background()), 1);
  EXPECT_EQ(**ch.Recv(Context::Background()), 2);
  EXPECT_FALSE(ch.Recv(Context::Background())->has_value());
  EXPECT_TRUE(Is(ch.Send(Context::Background(), 4).error(), kChannelClosed));
}

TEST(Select, PicksTheReadyCaseOrTheContextOrTheDeadline) {
  Channel<int> a(1), b(1);
  Event ev;
  std::optional<int> va, vb;
  RecvCase<int> ca(a, &va, nullptr), cb(b, &vb, nullptr);
  EventCase ce(ev);
  EXPECT_EQ(Select(Context::Background(), {&ca, &cb, &ce}, SteadyClock::now() + 10ms), -2);
  ASSERT_TRUE(b.TrySend(5));
  // Only b holds an item, and cb is at index 1. Choosing it also takes the 5 out and stores it in
  // vb.
  EXPECT_EQ(Select(Context::Background(), {&ca, &cb, &ce}), 1);
  EXPECT_EQ(vb, 5);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ev.Set();
  });
  // Both channels are empty again, which leaves the event at index 2 as the only case that can
  // become ready.
  EXPECT_EQ(Select(Context::Background(), {&ca, &cb, &ce}), 2);
  t.join();
  auto c = WithCancel(Context::Background());
  c.cancel();
  Event never;
  EventCase cn(never);
  EXPECT_EQ(Select(c.ctx, {&cn}), -1);
}

TEST(Signal, HoldsOneToken) {
  Signal s;
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
}

// The analysis cannot follow a lock held across the threads of a test.
void WriterPreferenceScenario() ZARN_NO_THREAD_SAFETY_ANALYSIS {
  RWLock mu;
  // This thread keeps its shared hold until the end of the scenario, so the writer can queue but
  // cannot get in.
  mu.ReaderLock();
  EXPECT_FALSE(mu.TryLock());
  EXPECT_TRUE(mu.ReaderTryLock());
  mu.ReaderUnlock();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    mu.Lock();
    wrote = true;
    mu.Unlock();
  });
  // Once the writer queues, a new reader must not get in ahead of it.
  while (mu.ReaderTryLock()) {
    // Getting in means the writer has not queued yet; the extra hold is given back before the next
    // try.
    mu.ReaderUnlock();
    std::this_thread::yield();
  }
  // The loop has shown the writer is waiting, and the first shared hold still keeps it out.
  EXPECT_FALSE(wrote);
  mu.ReaderUnlock();
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(RWLock, WaitingWriterBlocksNewReadersAndTryVariantsNeverWait) { WriterPreferenceScenario(); }

TEST(Semaphore, AcquireHonoursTheContext) {
  Semaphore sem(1);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  auto c = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(Is(sem.Acquire(c.ctx).error(), kDeadlineExceeded));
  sem.Release();
  // This has no time limit, so it would hang if the timed-out Acquire had used up the released
  // permit.
  EXPECT_TRUE(sem.Acquire(Context::Background()).ok());
  c.cancel();
}


// Time that tests drive: a fake clock's deadlines end contexts and Select
// waits when it is advanced, and at no other time.
TEST(FakeClockTime, DeadlinesAndSelectFireWhenAdvanced) {
  FakeClock clock;
  auto c = WithTimeout(Context::Background(), 30s, clock);
  clock.Advance(29s);
  EXPECT_FALSE(c.ctx.Ended());
  clock.Advance(1s);  // the timer runs inside Advance
  ASSERT_TRUE(c.ctx.Ended());
  EXPECT_TRUE(Is(*c.ctx.Err(), kDeadlineExceeded));
  c.cancel();

  auto cancelled = WithDeadline(Context::Background(), clock.Now() + 5s, clock);
  cancelled.cancel();
  // Also covers the first context, whose timer already fired.
  EXPECT_EQ(clock.PendingTimers(), 0u);  // a cancel takes its timer back

  Channel<int> ch(1);
  std::optional<int> got;
  // A value Select does not return in these tests, so an unwritten result cannot pass for an
  // answer.
  int which = -3;
  std::jthread selector([&] {
    RecvCase<int> on(ch, &got, nullptr);
    // The deadline is read from the clock on this thread, so the clock must not move before the
    // timer is armed; otherwise the 10s would start later.
    which = Select(Context::Background(), {&on}, clock.Now() + 10s, clock);
  });
  while (clock.PendingTimers() == 0) std::this_thread::yield();  // Select has armed its timer
  clock.Advance(9s);
  // 9s of the 10s have passed, so the timer is still armed; the next second fires it.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  selector.join();
  EXPECT_EQ(which, -2);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace zarn::base
