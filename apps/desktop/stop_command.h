// Stopping a running background from outside it: `--shutdown` and
// `--shutdown-for-update`. Asks over the instance pipe, waits for the
// process to end and checks its exit code.
//
//   int code = stopProcess(app.pipe, 0, "");        // 0, 1 or 4
//
// Thread-safe. Writes its messages to standard error and, after a stop from
// the command line, the background's reply to standard output.
#pragma once

#include <cstdint>
#include <string>

#include "core/sys/process_watch.h"

namespace zarn::desktop {

inline constexpr int kStopDone = 0;
inline constexpr int kStopRefused = 1;
inline constexpr int kStopUnconfirmed = 4;

// expectedPid 0: any; exe empty: no check of the pipe owner's executable
// (the operation is then "shutdown", else "shutdownForUpdate").
int stopProcess(const std::string& pipe, uint32_t expectedPid, const std::string& exe);
// Whether the process runs the file at path (Linux: bytes; Windows: case folded).
bool sameProgram(const sys::WatchedProcess& process, const std::string& path);

}  // namespace zarn::desktop
