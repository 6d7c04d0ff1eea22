// Named instants along one request's path, for a benchmark's timeline.
// Nothing is recorded unless a benchmark installs a recorder; then each mark
// costs a call to it.
//
//   base::SetTraceRecorderForTesting(&Record);   // Record(const char* mark)
//   base::TraceMark("request.started");           // a string literal
//
// Thread-safe. No errors.
#pragma once

#include <atomic>

namespace zarn::base {

// Called on the marking thread with the mark's literal; must be quick.
using TraceRecorder = void (*)(const char* mark);

void SetTraceRecorderForTesting(TraceRecorder recorder);

namespace internal {
extern std::atomic<TraceRecorder> trace_recorder;
}  // namespace internal

inline bool TraceOn() { return internal::trace_recorder.load(std::memory_order_relaxed) != nullptr; }

inline void TraceMark(const char* mark) {
  if (TraceRecorder r = internal::trace_recorder.load(std::memory_order_relaxed)) r(mark);
}

}  // namespace zarn::base
