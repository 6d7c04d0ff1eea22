/*
 * Drives the shutdown sequence, the quit item and the iconless tray with real threads and short
 * real time limits. The shutdown test records callback order from two threads and compares it once
 * both have been joined. The quit tests share a fixture whose atomics feed and count the item's
 * callbacks, so a test flips the busy flag and watches the polls, labels and stops that follow.
 * The tray test posts work from a second thread while its own thread runs the loop.
 */
#include "apps/desktop/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apps/desktop/tray.h"
#include "core/base/chan.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;

TEST(FinishBackground, ClosesTheListenerThenTheAgentAndTellsWhetherTheTrayEnded) {
  for (bool trayEnds : {true, false}) {
    base::ContextAndCancel run = base::WithCancel(base::Context::Background());
    base::Event trayDone;
    std::vector<std::string> order;
    std::mutex mu;
    // Called from both the tray and the drain thread, hence the lock around the shared vector.
    auto note = [&](const char* what) {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(what);
    };
    std::jthread tray([&] {
      run.ctx.Done().Wait();
      if (trayEnds) {
        note("tray");
        trayDone.Set();
      }
    });
    // A plain bool is enough: it is read after drain.join(), which orders the write before the
    // read.
    bool ended = false;
    std::jthread drain([&] {
      ended = finishBackground(run.ctx, [&] { note("listener"); }, trayDone, 200ms, [&] { note("agent"); });
    });
    // Taken before the cancel, so the measured span covers the whole 200 ms wait and a slow
    // scheduler can only lengthen it.
    auto stopped = base::SteadyClock::now();
    run.cancel();
    drain.join();
    tray.join();
    EXPECT_EQ(ended, trayEnds);
    ASSERT_FALSE(order.empty());
    // Just the last place is checked, because "listener" and "tray" come from different threads
    // and may land in either order.
    EXPECT_EQ(order.back(), "agent");
    if (!trayEnds) {
      EXPECT_GE(base::SteadyClock::now() - stopped, 200ms) << "waited for the tray up to the limit";
    }
  }
}

// The quit item, driven as the tray would: labels recorded, busy switched.
class QuitItem : public ::testing::Test {
 protected:
  QuitItem()
      : quit_(run_.ctx, [this](const std::string& l) { label(l); }, [this] {
                ++polls_;
                return busy_.load();
              },
              [this] { ++stops_; stopped_.Notify(); }, 5ms) {}
  void label(const std::string& l) {
    std::lock_guard<std::mutex> lock(mu_);
    labels_.push_back(l);
  }
  std::vector<std::string> labels() {
    std::lock_guard<std::mutex> lock(mu_);
    return labels_;
  }

  base::ContextAndCancel run_ = base::WithCancel(base::Context::Background());
  // Waits until the busy test has run n more times.
  void Polls(int n) {
    // Counts from the present value, so polls made before the call don't satisfy it; the 5 s
    // deadline turns a stalled poller into a failure instead of a hang.
    int until = polls_.load() + n;
    auto deadline = base::SteadyClock::now() + 5s;
    while (polls_.load() < until && base::SteadyClock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(polls_.load(), until);
  }

  std::atomic<bool> busy_{false};
  std::atomic<int> polls_{0};
  std::atomic<int> stops_{0};
  base::Signal stopped_;
  std::mutex mu_;
  std::vector<std::string> labels_;
  // Declared last so that it is built after, and destroyed before, the members its callbacks use.
  IdleExit quit_;
};

TEST_F(QuitItem, StopsAtOnceWhenIdle) {
  quit_.Click();
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_TRUE(labels().empty());
}

TEST_F(QuitItem, WhileBusyWaitsForIdleAndThenStops) {
  busy_ = true;
  quit_.Click();
  EXPECT_EQ(labels(), std::vector<std::string>{kQuitPendingLabel});
  // Three more polls that still see busy give a premature stop the chance to show.
  Polls(3);
  EXPECT_EQ(stops_.load(), 0);
  busy_ = false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  ASSERT_TRUE(stopped_.Wait(ctx).ok());
  EXPECT_EQ(stops_.load(), 1);
  cancel();
}

TEST_F(QuitItem, ASecondClickWithdrawsTheQuit) {
  busy_ = true;
  quit_.Click();
  quit_.Click();
  EXPECT_EQ(labels(), (std::vector<std::string>{kQuitPendingLabel, kQuitLabel}));
  busy_ = false;
  // A wait that was still running would stop within one poll interval.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(stops_.load(), 0);
  // After the stop has begun, clicks do nothing.
  run_.cancel();
  quit_.Click();
  EXPECT_EQ(stops_.load(), 0);
}

TEST(HeadlessTray, RunsPostedStepsUntilDestroyed) {
  auto tray = TrayApp::Create(false);
  EXPECT_FALSE(tray->hasIcon());
  std::atomic<int> steps{0};
  std::jthread poster([&] {
    tray->Post([&] { ++steps; });
    tray->Post([&] { tray->Destroy(); });
  });
  // Blocks this thread until the posted Destroy ends the loop; the step posted ahead of it has run
  // by then, so the count is 1.
  tray->Run();
  poster.join();
  EXPECT_EQ(steps.load(), 1);
  tray->Post([&] { ++steps; });  // dropped after the end
  EXPECT_EQ(steps.load(), 1);
}

}  // namespace
}  // namespace zarn::desktop
