/*
 * Reads an entry's change time with statx and converts it to 100 ns ticks since 1601.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/sys/change_time.h"
#include "core/sys/fd.h"

namespace zarn::sys {

base::Result<int64_t> ChangeTime(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return OsFailure("路径无效", EINVAL);
  struct statx stx {};
  if (::statx(AT_FDCWD, std::string(path).c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_CTIME, &stx) != 0) {
    return OsFailure("无法读取文件信息", errno);
  }
  // statx can succeed without supplying a requested field; the mask tells whether the time was
  // filled in.
  if ((stx.stx_mask & STATX_CTIME) == 0) return OsFailure("无法读取文件信息", ENODATA);
  // 1 s and 250 ns after 1970 gives 11644473601 * 10000000 + 2.
  return (static_cast<int64_t>(stx.stx_ctime.tv_sec) + kSecondsFrom1601To1970) * 10'000'000 +
         static_cast<int64_t>(stx.stx_ctime.tv_nsec) / 100;
}

}  // namespace zarn::sys
