/*
 * Sums the time spent in each stage of one read. RecordStage looks up the Sampling in a context
 * and does nothing if there is none; Add then measures and adds under the lock.
 */
#include "core/transport/stage.h"

#include <algorithm>
#include <chrono>

namespace zarn::transport {

int64_t WholeMillis(base::TimePoint from, base::TimePoint to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void Sampling::Add(std::string_view stage, base::TimePoint start) {
  if (std::find(kStageNames.begin(), kStageNames.end(), stage) == kStageNames.end()) return;
  // The clock is read before locking, so a wait for mu_ is not counted as stage time.
  int64_t ms = WholeMillis(start, clock_.Now());
  base::MutexLock lock(mu_);
  stages_[std::string(stage)] += ms;
}

Timing Sampling::Stages() const {
  base::MutexLock lock(mu_);
  return stages_;
}

base::Context WithSampling(const base::Context& parent, std::shared_ptr<Sampling> sampling) {
  return base::WithValue(parent, &kTimingKey, std::move(sampling));
}

std::shared_ptr<Sampling> SamplingOf(const base::Context& ctx) {
  return ctx.Value<Sampling>(&kTimingKey);
}

void RecordStage(const base::Context& ctx, std::string_view stage, base::TimePoint start) {
  if (auto s = SamplingOf(ctx)) s->Add(stage, start);
}

}  // namespace zarn::transport
