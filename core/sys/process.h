// Child processes: started hidden with pipes, in their own process group
// (Windows: a kill-on-close job), so that closing the handle ends the whole
// tree; and queries about any process by id.
//
//   sys::ProcessSpec spec;
//   spec.path = "/usr/bin/codex";          // C:\Tools\codex.exe
//   spec.argv = {"codex", "app-server"};
//   spec.env = sys::CurrentEnvironment();  // or a filtered copy
//   ZARN_ASSIGN_OR_RETURN(std::unique_ptr<sys::Process> p, sys::Process::Start(spec));
//   sys::Fd in = p->TakeStdin(), out = p->TakeStdout();
//   ...
//   int code = p->Wait();
//
// The child gets: its own process group; stdin/stdout as pipes when asked,
// else /dev/null; stderr /dev/null; no other descriptor of ours; a cleared
// signal mask and default SIGPIPE; exactly the environment given. Windows:
// CREATE_NO_WINDOW and SW_HIDE, started suspended and joined to a job with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE before it runs, only its own pipe ends
// and NUL inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), the command line
// quoted as CommandLineToArgvW splits it.
//
// Process is thread-safe, except that it must not be destroyed while another
// thread is still inside one of its methods. Start returns an error carrying
// kErrStartFailed (and an OsError) when a pipe, the fork, the working folder
// or the exec fails; a missing or non-executable program is such an error,
// never a child that exits with 127.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/sys/fd.h"
#include "core/sys/native.h"

namespace zarn::sys {

inline constexpr base::Sentinel kErrStartFailed{"无法启动子进程"};

struct ProcessSpec {
  // Absolute path of the program; used when exec_fd < 0.
  std::string path;
  // When set, this very open file runs (execveat with AT_EMPTY_PATH), never
  // whatever sits at its path later. It must be a native binary: a script
  // needs /dev/fd/N, which a close-on-exec descriptor does not give it.
  // Windows starts `path`, which must name the same file: the caller holds
  // it open with FILE_SHARE_READ, so it can be neither written, renamed
  // nor deleted until the child has answered.
  NativeFile exec_fd = kNoFile;
  std::vector<std::string> argv;  // argv[0] included; must not be empty
  std::string cwd;                // empty: inherit ours
  std::vector<std::string> env;   // "NAME=value" entries, used as given
  bool pipe_stdin = true;
  bool pipe_stdout = true;
};

class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec);

  // Kills the process group (SIGKILL) and reaps the child.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ProcessId pid() const { return pid_; }

  // The parent's pipe ends (close-on-exec); empty when not piped or taken.
  Fd TakeStdin() ZARN_EXCLUDES(mu_);
  Fd TakeStdout() ZARN_EXCLUDES(mu_);

  // Blocks until the child ends: its exit code, or 128 + the signal that
  // ended it (-1 if something else in the process reaped it first). Returns
  // the same value on every later call.
  int Wait() ZARN_EXCLUDES(mu_);
  // The same without blocking; empty while the child runs.
  std::optional<int> TryWait() ZARN_EXCLUDES(mu_);
  // SIGKILL to the whole process group (Windows: the job is terminated);
  // harmless after the end.
  void Kill() ZARN_EXCLUDES(mu_);

 private:
  Process(ProcessId pid, Fd in, Fd out, Fd handle = Fd(), Fd group = Fd())
      : pid_(pid), handle_(std::move(handle)), group_(std::move(group)), stdin_(std::move(in)),
        stdout_(std::move(out)) {}
  std::optional<int> Poll(bool block) ZARN_EXCLUDES(mu_);

  const ProcessId pid_;
  // Windows: the process and its kill-on-close job; unused on Linux.
  const Fd handle_;
  const Fd group_;
  base::Mutex mu_;
  Fd stdin_ ZARN_GUARDED_BY(mu_);
  Fd stdout_ ZARN_GUARDED_BY(mu_);
  std::optional<int> exit_code_ ZARN_GUARDED_BY(mu_);
  // The child is reaped only by the destructor, so until then its pid, and
  // with it the group id, cannot be handed to another process: a late Kill
  // never hits a stranger, and it still reaches the leader's descendants.
  bool reaped_ ZARN_GUARDED_BY(mu_) = false;
};

// Starts a program that outlives us and is not our child (so it can never
// become our zombie): standard streams on /dev/null, a session of its own,
// the pipes of spec ignored. Errors as Start, including a failed exec.
base::Status StartDetached(const ProcessSpec& spec);

// This process's environment ("NAME=value"), in order.
std::vector<std::string> CurrentEnvironment();

// What identifies a running process beyond its id, which may be reused.
struct ProcessInfo {
  std::string image;      // full path of its program file
  int64_t createdNs = 0;  // start time, Unix nanoseconds
  std::string user;       // as CurrentUserId gives it: uid text, or SID text
};
// Linux: /proc/<pid>/exe, stat and status; Windows: OpenProcess with
// PROCESS_QUERY_LIMITED_INFORMATION, QueryFullProcessImageNameW,
// GetProcessTimes and the token's user. Errors carry an OsError.
base::Result<ProcessInfo> QueryProcess(ProcessId pid);
// This process's id.
ProcessId CurrentProcessId();

}  // namespace zarn::sys
