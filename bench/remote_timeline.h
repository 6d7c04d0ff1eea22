// The remote access benchmark's timeline: the background records the
// marks of base::TraceMark with their steady times; the benchmark fetches
// them over the pipe and prints, per kind of request, when each mark came.
//
//   base::SetTraceRecorderForTesting(&Record);      // in the background
//   size_t from = TraceNext(pipeCall);               // in the benchmark
//   ... the measured requests ...
//   PrintTimeline(TraceSince(pipeCall, from));
//
// Record is thread-safe; the rest runs on the benchmark's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/stats.h"
#include "core/base/json.h"

namespace zarn::e2e {

namespace bj = boost::json;
using bench::Stats;
using bench::StatsOf;

// The background's recorder.
void Record(const char* mark);
// The marks from index `from` on, as {"next", "marks": [[ns, mark], ...]}:
// the canned engine's answer to a "thread" call with "traceFrom".
bj::value TraceReply(size_t from);

using Trace = std::vector<std::pair<double, std::string>>;  // µs, mark
// A call through the pipe: op, params, the reply's size when asked for.
using PipeCall = std::function<std::optional<bj::value>(const std::string&, const bj::object&, size_t*)>;

size_t TraceNext(const PipeCall& call);
Trace TraceSince(const PipeCall& call, size_t from);

// Cuts the timeline into requests (a remote one begins with its assembled
// message, a pipe one with the accepted connection) and prints, per kind,
// the median time of each mark from the request's beginning, in µs, and
// SCTP's rounds of packets. Repeated marks are numbered.
void PrintTimeline(const Trace& trace);

}  // namespace zarn::e2e
