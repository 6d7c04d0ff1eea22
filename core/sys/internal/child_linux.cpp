#include "core/sys/internal/child_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarn::sys::internal {
namespace {

[[noreturn]] void Fail(int report_fd, int stage, int err) {
  ChildFailure f{stage, err};
  const char* p = reinterpret_cast<const char*>(&f);
  size_t left = sizeof f;
  while (left > 0) {
    ssize_t n = ::write(report_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(127);
}

// Closes every descriptor in [lo, hi].
void CloseRange(int lo, int hi, int max_fd) {
  if (lo > hi) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0u) == 0) {
    return;
  }
#endif
  if (hi > max_fd) hi = max_fd;
  for (int fd = lo; fd <= hi; ++fd) ::close(fd);
}

constexpr int kMaxFd = 0x7fffffff;

}  // namespace

void RunChild(const ChildPlan& plan) noexcept {
  int report = plan.report_fd;

  // Handlers of the parent must not run here once signals are unblocked;
  // ignored signals stay ignored across exec, so SIGPIPE is set back too.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool handled = (old.sa_flags & SA_SIGINFO) != 0 ||
                   (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }

  if (::setpgid(0, 0) != 0) Fail(report, kStageSetup, errno);

  // Move everything we keep above 2 first, so that the dup2s below cannot
  // overwrite a source that happens to be 0, 1 or 2.
  int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) Fail(report, kStageSetup, errno);
  report = moved;
  int exec_fd = -1;
  if (plan.exec_fd >= 0) {
    exec_fd = ::fcntl(plan.exec_fd, F_DUPFD_CLOEXEC, 3);
    if (exec_fd < 0) Fail(report, kStageSetup, errno);
  }
  int src[3] = {plan.stdin_fd, plan.stdout_fd, plan.null_fd};
  for (int& fd : src) {
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) Fail(report, kStageSetup, errno);
  }
  for (int target = 0; target < 3; ++target) {
    // dup2 clears close-on-exec on the target.
    if (::dup2(src[target], target) < 0) Fail(report, kStageSetup, errno);
  }

  // Nothing of ours but 0-2, the report pipe and the program file.
  int keep_lo = report, keep_hi = exec_fd;
  if (keep_hi < 0) keep_hi = report;
  if (keep_lo > keep_hi) {
    int t = keep_lo;
    keep_lo = keep_hi;
    keep_hi = t;
  }
  CloseRange(3, keep_lo - 1, plan.max_fd);
  CloseRange(keep_lo + 1, keep_hi - 1, plan.max_fd);
  CloseRange(keep_hi + 1, kMaxFd, plan.max_fd);

  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) Fail(report, kStageChdir, errno);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (exec_fd >= 0) {
    ::syscall(SYS_execveat, exec_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  } else {
    ::execve(plan.path, plan.argv, plan.envp);
  }
  Fail(report, kStageExec, errno);
}

}  // namespace zarn::sys::internal
