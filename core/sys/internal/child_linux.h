// The child side of Process::Start: everything prepared before fork, then
// only async-signal-safe calls. Internal to core/sys.
#pragma once

namespace zarn::sys::internal {

// What went wrong in the child, written to the report pipe before _exit.
struct ChildFailure {
  int stage;  // a ChildStage
  int err;    // errno
};

enum ChildStage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

struct ChildPlan {
  const char* path = nullptr;  // used when exec_fd < 0
  int exec_fd = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;   // null: inherit
  int stdin_fd = -1;           // becomes 0
  int stdout_fd = -1;          // becomes 1
  int null_fd = -1;            // becomes 2
  int report_fd = -1;          // close-on-exec write end of the report pipe
  int max_fd = 0;              // upper bound for the close loop without close_range
};

// Sets the child up and execs; never returns.
[[noreturn]] void RunChild(const ChildPlan& plan) noexcept;

}  // namespace zarn::sys::internal
