#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sys/fd.h"
#include "core/sys/proc_locks.h"

namespace zarn::sys {
namespace {

constexpr size_t kMaxProcText = 16 * 1024 * 1024;

base::Result<std::string> ReadAll(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return OsFailure("无法读取 " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ZARN_ASSIGN_OR_RETURN(size_t n, ReadSome(fd.get(), buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
    if (out.size() > kMaxProcText) return OsFailure("内容过长：" + path, EFBIG);
  }
}

}  // namespace

base::Result<std::string> ReadProcLocks() { return ReadAll("/proc/locks"); }

std::optional<DeviceNumber> LockDeviceOf(NativeFile fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 || (stx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  auto text = ReadAll("/proc/self/mountinfo");
  if (!text.ok()) return std::nullopt;
  return ParseMountDevice(*text, stx.stx_mnt_id);
}

std::optional<int64_t> ProcessGroupOf(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return std::nullopt;
  return ParseStatGroup(*text);
}

}  // namespace zarn::sys
