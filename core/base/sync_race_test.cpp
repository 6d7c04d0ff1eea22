// The close / cancel / take races of the primitives that carry the
// at-most-once writes: each case runs many rounds of one race and checks
// that what a caller is told matches what happened.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/mutex.h"

namespace zarn::base {
namespace {

constexpr int kRounds = 300;

// Spins until pred holds; the other side of each race is a live thread.
template <class Pred>
void Until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// One round of a race; returns "" or what went wrong.
using Round = std::function<std::string()>;

struct RaceCase {
  const char* name;
  Round round;
};

// A hand-over taken by the receiver and then closed: the item went out.
std::string HandOverTakenThenClosed() {
  Channel<int> ch(0);
  Status sent;
  std::jthread sender([&] { sent = ch.Send(Context::Background(), 7); });
  std::optional<int> got;
  Until([&] { return (got = ch.TryRecv()).has_value(); });
  ch.Close();
  sender.join();
  if (!sent.ok()) return "the item was taken but Send said: " + sent.error().text();
  return "";
}

// A hand-over racing its sender's cancel: delivered exactly when Send says so.
std::string HandOverTakenOrCancelled() {
  Channel<int> ch(0);
  auto cc = WithCancel(Context::Background());
  Status sent;
  std::atomic<bool> started{false};
  std::jthread sender([&] {
    started = true;
    sent = ch.Send(cc.ctx, 7);
  });
  Until([&] { return started.load(); });
  std::optional<int> got;
  std::jthread taker([&] {
    for (int i = 0; i < 1000 && !got; ++i) {
      got = ch.TryRecv();
      std::this_thread::yield();
    }
  });
  cc.cancel();
  sender.join();
  taker.join();
  if (!got) got = ch.TryRecv();  // withdrawn items must not linger
  if (sent.ok() != got.has_value()) {
    return std::string("Send ") + (sent.ok() ? "ok" : "failed") + " but the item was " +
           (got ? "taken" : "not taken");
  }
  return "";
}

// A hand-over racing Close: a failed Send never leaves its item behind.
std::string HandOverClosedOrTaken() {
  Channel<int> ch(0);
  Status sent;
  std::atomic<bool> started{false};
  std::jthread sender([&] {
    started = true;
    sent = ch.Send(Context::Background(), 7);
  });
  Until([&] { return started.load(); });
  std::optional<int> got = ch.TryRecv();
  ch.Close();
  sender.join();
  if (!got) got = ch.TryRecv();
  if (sent.ok() != got.has_value()) {
    return std::string("Send ") + (sent.ok() ? "ok" : "failed") + " but the item was " +
           (got ? "taken" : "not taken");
  }
  if (!sent.ok() && !Is(sent.error(), kChannelClosed)) return "a failed Send was not kChannelClosed";
  return "";
}

// A buffered item sent before Close is still received, then the end.
std::string BufferedSurvivesClose() {
  Channel<int> ch(1);
  std::jthread sender([&] {
    (void)ch.Send(Context::Background(), 7);
    ch.Close();
  });
  auto first = ch.Recv(Context::Background());
  auto second = ch.Recv(Context::Background());
  if (!first.ok() || !*first || **first != 7) return "the buffered item was lost by Close";
  if (!second.ok() || *second) return "a closed, drained channel gave an item";
  return "";
}

// Select racing the context's cancel: an item is either chosen or left in
// the channel, never dropped.
std::string SelectTakesOrLeaves() {
  Channel<int> ch(1);
  auto cc = WithCancel(Context::Background());
  std::optional<int> got;
  int which = -3;
  std::jthread selector([&] {
    RecvCase<int> on(ch, &got, nullptr);
    which = Select(cc.ctx, {&on});
  });
  std::jthread canceller([&] { cc.cancel(); });
  (void)ch.TrySend(7);
  selector.join();
  canceller.join();
  if (which == 0 && !got) return "Select chose the channel without an item";
  if (which == -1 && got) return "Select took the item and reported the cancel";
  if (which == -1 && !ch.TryRecv()) return "the cancelled Select dropped the item";
  return "";
}

// Select racing Close: an item sent before Close comes out before the end.
std::string SelectSeesItemBeforeClose() {
  Channel<int> ch(1);
  (void)ch.TrySend(7);
  std::jthread closer([&] { ch.Close(); });
  std::optional<int> got;
  bool closed = false;
  RecvCase<int> on(ch, &got, &closed);
  int which = Select(Context::Background(), {&on});
  closer.join();
  if (which != 0 || closed || !got) return "Close hid an item sent before it";
  return "";
}

// Semaphore racing Release and cancel: a failed Acquire keeps no permit.
std::string SemaphoreAcquiredOrCancelled() {
  Semaphore sem(0);
  auto cc = WithCancel(Context::Background());
  Status acquired;
  std::jthread acquirer([&] { acquired = sem.Acquire(cc.ctx); });
  std::jthread releaser([&] { sem.Release(); });
  cc.cancel();
  acquirer.join();
  releaser.join();
  bool left = sem.TryAcquire();
  if (acquired.ok() == left) {
    return std::string("Acquire ") + (acquired.ok() ? "ok" : "failed") + " and a permit was " +
           (left ? "left" : "not left");
  }
  return "";
}

// RWLock under a mix of writers, readers and try variants: a writer is
// alone, readers share.
std::string RWLockExclusion() {
  RWLock mu;
  std::atomic<int> writers{0}, readers{0};
  std::atomic<bool> bad{false};
  auto write = [&] {
    if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
    writers.fetch_sub(1);
  };
  auto read = [&] {
    readers.fetch_add(1);
    if (writers.load() != 0) bad = true;
    readers.fetch_sub(1);
  };
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        switch ((t + i) % 4) {
          case 0: mu.Lock(); write(); mu.Unlock(); break;
          case 1: if (mu.TryLock()) { write(); mu.Unlock(); } break;
          case 2: mu.ReaderLock(); read(); mu.ReaderUnlock(); break;
          default: if (mu.ReaderTryLock()) { read(); mu.ReaderUnlock(); } break;
        }
      }
    });
  }
  ts.clear();
  if (bad) return "a writer shared the lock";
  if (!mu.TryLock()) return "the lock stayed held after every holder left";
  mu.Unlock();
  return "";
}

TEST(SyncRaces, CallersAreToldWhatHappened) {
  const std::vector<RaceCase> cases = {
      {"hand-over taken, then closed", HandOverTakenThenClosed},
      {"hand-over taken or cancelled", HandOverTakenOrCancelled},
      {"hand-over closed or taken", HandOverClosedOrTaken},
      {"buffered item survives close", BufferedSurvivesClose},
      {"select takes or leaves on cancel", SelectTakesOrLeaves},
      {"select sees an item before close", SelectSeesItemBeforeClose},
      {"semaphore acquired or cancelled", SemaphoreAcquiredOrCancelled},
      {"rwlock exclusion", RWLockExclusion},
  };
  for (const RaceCase& c : cases) {
    int failures = 0;
    std::string first;
    for (int i = 0; i < kRounds; ++i) {
      std::string why = c.round();
      if (!why.empty() && failures++ == 0) first = why;
    }
    EXPECT_EQ(failures, 0) << c.name << ": " << first;
  }
}

}  // namespace
}  // namespace zarn::base
