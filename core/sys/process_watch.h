// Watching a process that is not our child: its image file, waiting for its
// end and reading its exit code.
//
//   ZARN_ASSIGN_OR_RETURN(auto p, sys::WatchedProcess::Open(pid));
//   ZARN_ASSIGN_OR_RETURN(int code, p->WaitExit(id, std::chrono::seconds(12)));
//
// Linux cannot read the exit code of a process that is not our child, so a
// process whose end others wait for publishes it: PublishExitCode writes
// "<pid> <code>" to "<runtime>/<name>.exit" just before the process ends,
// and WaitExit reads that record once the process has gone. On Windows the
// record is not needed (GetExitCodeProcess) and PublishExitCode does nothing.
//
// Thread-safe. Open fails with an OsError (the process is gone, or belongs
// to someone we may not watch); WaitExit with kErrIpcTimeout when the
// process still runs at the limit and kErrExitUnknown when it ended without
// a readable code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/event.h"

namespace zarn::sys {

inline constexpr base::Sentinel kErrExitUnknown{"无法读取进程的退出代码"};

class WatchedProcess {
 public:
  static base::Result<std::unique_ptr<WatchedProcess>> Open(uint32_t pid);
  ~WatchedProcess();
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  uint32_t pid() const { return pid_; }
  // The full path of the file the process runs.
  base::Result<std::string> ImagePath() const;
  // Waits at most limit for the end; the exit code. record names the exit
  // record the process publishes (Linux only).
  base::Result<int> WaitExit(std::string_view record, base::SteadyClock::duration limit) const;

 private:
  WatchedProcess(uint32_t pid, intptr_t handle) : pid_(pid), handle_(handle) {}
  uint32_t pid_;
  intptr_t handle_;
};

// Records this process's exit code for WaitExit. Best effort.
void PublishExitCode(std::string_view record, int code);
// Removes a record left by an earlier process of that name.
void ClearExitCode(std::string_view record);

}  // namespace zarn::sys
