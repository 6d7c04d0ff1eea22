/*
 * Checks stage timing on a fake clock moved by hand, so the expected sums are exact. The cases
 * cover adding up over calls and contexts, a context without a sample, and rounding.
 */
#include "core/transport/stage.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zarn::transport {
namespace {

using std::chrono::milliseconds;

TEST(RecordStage, AddsUpKnownStagesOfTheSample) {
  base::FakeClock clock;
  auto sampling = std::make_shared<Sampling>(clock);
  base::Context ctx = WithSampling(base::Context::Background(), sampling);
  base::Context child = base::WithCancel(ctx).ctx;  // the dispatcher's derived contexts see it too

  auto start = clock.Now();
  clock.Advance(milliseconds(40));
  RecordStage(child, "projectMs", start);
  start = clock.Now();
  clock.Advance(milliseconds(25));
  RecordStage(ctx, "projectMs", start);
  RecordStage(ctx, "nativeMs", clock.Now() - milliseconds(7));
  RecordStage(ctx, "otherMs", start);                                // not a stage
  RecordStage(ctx, "nativeQueueMs", clock.Now() + milliseconds(5));  // a start ahead counts as 0

  // projectMs is 40 + 25 = 65. nativeQueueMs is present with 0 because a known name gets its entry
  // even when nothing is added.
  EXPECT_EQ(sampling->Stages(), (Timing{{"nativeMs", 7}, {"nativeQueueMs", 0}, {"projectMs", 65}}));
}

TEST(RecordStage, DoesNothingWithoutASample) {
  base::FakeClock clock;
  RecordStage(base::Context::Background(), "projectMs", clock.Now());  // must not crash
  EXPECT_EQ(SamplingOf(base::Context::Background()), nullptr);
}

TEST(RecordStage, CountsWholeMilliseconds) {
  base::TimePoint t0{};
  // 1999 us is 1.999 ms; duration_cast cuts off the fraction, so the result is 1, not 2.
  EXPECT_EQ(WholeMillis(t0, t0 + std::chrono::microseconds(1999)), 1);
  EXPECT_EQ(WholeMillis(t0 + milliseconds(3), t0), 0);
}

}  // namespace
}  // namespace zarn::transport
