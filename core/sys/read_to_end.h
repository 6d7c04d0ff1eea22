// Reading a child's output pipe to its end under a context: once the
// context ends, the reader waits at most a grace period more (for the
// output of a child that is being killed) and then gives up, so that a
// descendant that escaped the kill and keeps the pipe open cannot hold the
// caller.
//
//   base::Status s = sys::ReadToEnd(out.get(), ctx, std::chrono::seconds(2),
//                                   [&](std::string_view chunk) { return buffer.Append(chunk); });
//
// Thread-safe for distinct descriptors. Returns Ok at the end of the
// stream, the sink's first error (reading stops there), kErrReadAbandoned
// when the grace period ran out, or an OsError failure.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"

namespace zarn::sys {

inline constexpr base::Sentinel kErrReadAbandoned{"子进程输出未在限定时间内结束"};

using ChunkSink = std::function<base::Status(std::string_view chunk)>;

base::Status ReadToEnd(int fd, const base::Context& ctx, std::chrono::milliseconds grace,
                       const ChunkSink& sink);

}  // namespace zarn::sys
