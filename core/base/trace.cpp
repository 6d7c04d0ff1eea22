/*
 * Holds the process-wide recorder pointer; it starts null, which leaves tracing off.
 */
#include "core/base/trace.h"

namespace zarn::base {

namespace internal {
std::atomic<TraceRecorder> trace_recorder{nullptr};
}  // namespace internal

void SetTraceRecorderForTesting(TraceRecorder recorder) { internal::trace_recorder.store(recorder); }

}  // namespace zarn::base
