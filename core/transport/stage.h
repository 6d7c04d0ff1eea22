// Stage timing of a remote read: the request protocol puts a Sampling into
// the read's context, the agent's dispatcher adds stage times to it with
// RecordStage, and the request task copies the stages into the reply's
// "timing" object.
//
//   auto start = clock.Now();
//   ... look up the project ...
//   transport::RecordStage(ctx, "projectMs", start);   // adds up over calls
//
// Only the stage names in kStageNames count; another name, or a context
// that carries no Sampling (a mutation, a desktop call), does nothing.
//
// Thread-safe. No errors.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/mutex.h"

namespace zarn::transport {

// The stages the agent may report.
inline constexpr std::array<std::string_view, 5> kStageNames = {
    "nativeMs", "projectMs", "readWaitMs", "nativeQueueMs", "attachmentIndexMs"};

// Stage name to whole milliseconds, written in key order.
using Timing = std::map<std::string, int64_t>;

// Whole milliseconds from `from` to `to`; never negative.
int64_t WholeMillis(base::TimePoint from, base::TimePoint to);

// The stage times of one read. Thread-safe.
class Sampling {
 public:
  explicit Sampling(const base::Clock& clock) : clock_(clock) {}
  Sampling(const Sampling&) = delete;
  Sampling& operator=(const Sampling&) = delete;

  // Adds the time since start to the stage; names outside kStageNames are ignored.
  void Add(std::string_view stage, base::TimePoint start) ZARN_EXCLUDES(mu_);
  Timing Stages() const ZARN_EXCLUDES(mu_);
  const base::Clock& clock() const { return clock_; }

 private:
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  Timing stages_ ZARN_GUARDED_BY(mu_);
};

// The context key under which a read's Sampling travels.
inline constexpr char kTimingKey = 0;

base::Context WithSampling(const base::Context& parent, std::shared_ptr<Sampling> sampling);
// The Sampling ctx carries, or null.
std::shared_ptr<Sampling> SamplingOf(const base::Context& ctx);

// Adds the whole milliseconds since start (on the sample's clock) to stage.
void RecordStage(const base::Context& ctx, std::string_view stage, base::TimePoint start);

}  // namespace zarn::transport
