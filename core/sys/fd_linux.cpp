/*
 * Wraps Linux descriptor calls so that callers get results instead of errno. An Fd closes what it
 * holds, and the read and write helpers restart calls that a signal interrupted. Failures go
 * through OsFailure, which puts the symbolic error name in the text and attaches the code as an
 * OsError. WriteAll loops until its data is gone, while ReadSome and ReadAt return after one
 * successful call, possibly short.
 */
#include "core/sys/fd.h"
#include "core/sys/internal/os_kind.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace zarn::sys {

void Fd::reset(NativeFile fd) {
  // Resetting to the descriptor already held must keep it open.
  if (fd_ >= 0 && fd_ != fd) {
    // Never retried: on Linux the descriptor is gone even when close reports EINTR.
    ::close(fd_);
  }
  fd_ = fd;
}

OsKind KindOfCode(int code) {
  switch (code) {
    case ENOENT: return OsKind::kNotFound;
    case EEXIST: return OsKind::kExists;
    case ELOOP: return OsKind::kLink;
    case ENOTDIR: return OsKind::kNotFolder;
    case EINVAL: return OsKind::kInvalid;
    default: return OsKind::kOther;
  }
}

base::Error OsFailure(std::string_view what, int code) {
  // Null for a code without a name: 9999 becomes "errno 9999".
  const char* name = ::strerrorname_np(code);
  std::string text(what);
  text += "（";
  text += name != nullptr ? std::string(name) : "errno " + std::to_string(code);
  text += "）";
  return base::WithDetail(std::move(text), std::make_shared<OsError>(code));
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

base::Status WriteAll(NativeFile fd, std::string_view data) {
  // A broken pipe must come back as EPIPE, not end the process.
  IgnoreSigpipe();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // After a short write, say 4 of 10 bytes, the next one starts at the fifth.
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsFailure("写入失败", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<size_t> ReadSome(NativeFile fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return OsFailure("读取失败", errno);
  }
}

base::Result<size_t> ReadAt(NativeFile fd, char* buf, size_t n, uint64_t offset) {
  for (;;) {
    // pread leaves the descriptor's own offset untouched.
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return OsFailure("读取失败", errno);
  }
}

}  // namespace zarn::sys
