/*
 * The program is started through two forks, so that it belongs to a session of its own and is not
 * a child of the caller. The caller reaps the short-lived middle process and then reads a
 * close-on-exec pipe, which stays silent when exec succeeds and carries a ChildFailure when a step
 * fails. Signals are blocked around the first fork and restored in the caller afterwards.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/sys/internal/child_linux.h"
#include "core/sys/process.h"

namespace zarn::sys {
namespace {

base::Error StartError(std::string_view what, int code) {
  base::Error os = OsFailure(what, code);
  return base::Error(std::string(kErrStartFailed.text) + "：" + os.text(), &kErrStartFailed, os);
}

// The pointers borrow from items, which must outlive the result unchanged; exec needs the closing
// null.
std::vector<char*> CArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Status StartDetached(const ProcessSpec& spec) {
  IgnoreSigpipe();
  if (spec.argv.empty() || (spec.exec_fd < 0 && (spec.path.empty() || spec.path[0] != '/'))) {
    return StartError("argv", EINVAL);
  }
  // Built before the fork, since a child forked from a threaded process should not allocate
  // memory.
  std::vector<char*> argv = CArray(spec.argv);
  std::vector<char*> envp = CArray(spec.env);
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return StartError("open /dev/null", errno);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return StartError("pipe2", errno);
  Fd report_read(fds[0]), report_write(fds[1]);

  internal::ChildPlan plan;
  plan.path = spec.path.c_str();
  plan.exec_fd = spec.exec_fd;
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  plan.stdin_fd = null_fd.get();
  plan.stdout_fd = null_fd.get();
  plan.null_fd = null_fd.get();
  plan.report_fd = report_write.get();
  plan.max_fd = 65536;

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t mid = ::fork();
  if (mid == 0) {
    // The intermediate child: a new session, one more fork, and gone, so the
    // program is adopted by init (or the nearest subreaper), not by us.
    if (::setsid() < 0) ::_exit(127);
    pid_t pid = ::fork();
    if (pid == 0) internal::RunChild(plan);
    ::_exit(pid < 0 ? 127 : 0);
  }
  // Saved before further calls can change errno.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (mid < 0) return StartError("fork", fork_errno);
  // While the caller holds a write end, the read below would never see end of stream.
  report_write.reset();
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // A nonzero status means that setsid or the second fork failed, so no program was started.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return StartError("fork", ECHILD);

  // End of stream: the program runs (the report pipe closes on exec).
  internal::ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return base::Ok();
  // A record cut short cannot be trusted for its code, so EIO is reported in its place.
  return StartError(failure.stage == internal::kStageExec ? "exec" : "setup", got < sizeof failure ? EIO : failure.err);
}

}  // namespace zarn::sys
