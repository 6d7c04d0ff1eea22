/*
 * Checks that the fake clock moves its two times together or apart as asked and loses no step
 * under concurrent use, and that the real clock gives plausible readings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/base/clock.h"

namespace zarn::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceMovesWallAndSteadyTimeTogether) {
  FakeClock c;
  EXPECT_EQ(c.NowMillis(), 1'700'000'000'000);
  const TimePoint t0 = c.Now();
  c.Advance(1500ms);
  EXPECT_EQ(c.NowMillis(), 1'700'000'001'500);
  EXPECT_EQ(c.Now() - t0, 1500ms);
  c.Advance(-10s);  // steady time never goes back
  EXPECT_EQ(c.NowMillis(), 1'700'000'001'500);
  EXPECT_EQ(c.Now() - t0, 1500ms);
}

TEST(FakeClock, SetMillisJumpsOnlyTheWallClock) {
  FakeClock c(5'000);
  const TimePoint t0 = c.Now();
  c.SetMillis(1'000);
  EXPECT_EQ(c.NowMillis(), 1'000);
  EXPECT_EQ(c.Now(), t0);
}

TEST(FakeClock, IsSafeToAdvanceFromManyThreads) {
  FakeClock c(0);
  const Clock& reader = c;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.Advance(1ms);
        (void)reader.NowMillis();
      }
    });
  }
  // Destroying the jthreads joins them, so all 4 x 1000 steps of 1 ms are in before the total is
  // read; a lost update would leave less than 4000.
  threads.clear();
  EXPECT_EQ(c.NowMillis(), 4000);
}

TEST(SystemClock, GivesUnixMillisAndSteadyTime) {
  const int64_t now = SystemClock().NowMillis();
  const int64_t expected = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The two readings are taken one after the other, so they are compared within 5 s and not for
  // equality.
  EXPECT_LE(std::abs(now - expected), 5'000);
  EXPECT_GT(now, 1'577'836'800'000);  // 2020-01-01
  const TimePoint a = SystemClock().Now();
  EXPECT_LE(a, SystemClock().Now());
}

}  // namespace
}  // namespace zarn::base
