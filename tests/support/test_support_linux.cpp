// Switching users in a child, for the tests that check peers of another
// user. Linux only.
#include "tests/support/test_support.h"

#include <errno.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarn::testing {

int RunAsOtherUser(unsigned uid, int (*fn)(void*), void* arg) {
  if (::geteuid() != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Without this, moving all three uids away from 0 would clear the permitted set, leaving
    // capset below nothing to raise.
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0) ::_exit(120);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(121);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The uid change empties the effective set, so this one capability is raised again and the
    // others are dropped.
    data[0].permitted = data[0].effective = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(122);
    ::_exit(fn(arg));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only the low eight bits of fn's result survive: 256 reads as 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zarn::testing
