/*
 * Watches a process through a pidfd, which keeps referring to that same process even if its number
 * is reused later. WaitExit polls the pidfd for the end and only then reads the exit record from
 * the runtime folder, accepting it if the pid inside matches. The ending process writes that
 * record under a temporary name and renames it into place, so a reader never meets a half-written
 * one. The record is looked up once, so it has to be published before the process ends.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "core/sys/fd.h"
#include "core/sys/local_ipc.h"
#include "core/sys/process_watch.h"
#include "core/sys/runtime_dir.h"

namespace zarn::sys {
namespace {

// The name must be a single path component, because a slash could lead out of the runtime folder.
// "agent" becomes "<runtime>/agent.exit".
base::Result<std::string> RecordPath(std::string_view record) {
  if (record.empty() || record.find('/') != std::string_view::npos) return OsFailure("退出记录名称无效", EINVAL);
  ZARN_ASSIGN_OR_RETURN(std::string dir, RuntimeDir());
  return dir + "/" + std::string(record) + ".exit";
}

}  // namespace

base::Result<std::unique_ptr<WatchedProcess>> WatchedProcess::Open(uint32_t pid) {
  if (pid == 0) return OsFailure("pidfd_open", ESRCH);
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return OsFailure("pidfd_open", errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<WatchedProcess>(new WatchedProcess(pid, fd));
}

WatchedProcess::~WatchedProcess() { ::close(static_cast<int>(handle_)); }

base::Result<std::string> WatchedProcess::ImagePath() const {
  std::string buf(PATH_MAX, '\0');
  std::string link = "/proc/" + std::to_string(pid_) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return OsFailure("readlink " + link, errno);
  // readlink cuts a long target without an error and adds no terminator, so a completely filled
  // buffer is treated as a truncated path.
  if (static_cast<size_t>(n) >= buf.size()) return OsFailure("readlink " + link, ENAMETOOLONG);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

base::Result<int> WatchedProcess::WaitExit(std::string_view record, base::SteadyClock::duration limit) const {
  auto deadline = base::SteadyClock::now() + limit;
  for (;;) {
    // Recomputed on each round, so a signal that interrupts poll does not extend the limit. Once
    // the deadline has passed the timeout is 0, a single check; a negative one would make poll
    // wait forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyClock::now()).count();
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    int rc = ::poll(&p, 1, left <= 0 ? 0 : static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return OsFailure("poll pidfd", errno);
    if (rc == 0) return kErrIpcTimeout;
    break;
  }
  ZARN_ASSIGN_OR_RETURN(std::string path, RecordPath(record));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return kErrExitUnknown;
  char buf[64];
  // One byte is held back for the terminator that sscanf needs.
  auto n = ReadSome(fd.get(), buf, sizeof buf - 1);
  if (!n.ok()) return kErrExitUnknown;
  buf[*n] = '\0';
  unsigned long pid = 0;
  int code = 0;
  // A record of another process (an older run, a crash before publishing)
  // proves nothing about this one.
  if (std::sscanf(buf, "%lu %d", &pid, &code) != 2 || pid != pid_) return kErrExitUnknown;
  return code;
}

void PublishExitCode(std::string_view record, int code) {
  auto path = RecordPath(record);
  if (!path.ok()) return;
  // The pid keeps two publishers from writing the same temporary file, and staying in the same
  // folder lets rename replace the old record in one step.
  std::string tmp = *path + "." + std::to_string(::getpid());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  std::string text = std::to_string(::getpid()) + " " + std::to_string(code) + "\n";
  if (!WriteAll(fd.get(), text).ok()) {
    ::unlink(tmp.c_str());
    return;
  }
  fd.reset();
  if (::rename(tmp.c_str(), path->c_str()) != 0) ::unlink(tmp.c_str());
}

void ClearExitCode(std::string_view record) {
  auto path = RecordPath(record);
  if (path.ok()) ::unlink(path->c_str());
}

}  // namespace zarn::sys
