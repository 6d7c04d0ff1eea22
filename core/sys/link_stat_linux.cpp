/*
 * Reads what a path names with one statx call that does not follow a final link, and resolves all
 * links through realpath. Both functions reject unusable paths first and turn errno into an error,
 * except that InspectNoFollow reports ENOENT as an empty optional.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/sys/change_time.h"
#include "core/sys/fd.h"
#include "core/sys/link_stat.h"

namespace zarn::sys {
namespace {

// An embedded NUL would cut the C string short, so "a\0b" would silently inspect "a".
bool Invalid(std::string_view path) { return path.empty() || path.find('\0') != std::string_view::npos; }

}  // namespace

base::Result<std::optional<LinkStat>> InspectNoFollow(std::string_view path) {
  if (Invalid(path)) return OsFailure("路径无效", EINVAL);
  struct statx stx {};
  constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  if (::statx(AT_FDCWD, std::string(path).c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kMask, &stx) != 0) {
    if (errno == ENOENT) return std::optional<LinkStat>();
    return OsFailure("无法读取文件信息", errno);
  }
  LinkStat out;
  const mode_t mode = stx.stx_mode;
  // Sockets, pipes and devices match no branch and keep the default kOther.
  if (S_ISREG(mode)) {
    out.kind = LinkStat::Kind::kRegular;
  } else if (S_ISDIR(mode)) {
    out.kind = LinkStat::Kind::kDirectory;
  } else if (S_ISLNK(mode)) {
    out.kind = LinkStat::Kind::kLink;
  }
  out.size = static_cast<int64_t>(stx.stx_size);
  out.modifiedNs = static_cast<int64_t>(stx.stx_mtime.tv_sec) * 1'000'000'000 + stx.stx_mtime.tv_nsec;
  out.mode = static_cast<uint32_t>(mode);
  if ((stx.stx_mask & STATX_CTIME) != 0) {
    // Counts 100 ns ticks from 1601: a ctime of 1 s and 250 ns gives (1 + offset) * 10'000'000 +
    // 2.
    out.changeTime = (static_cast<int64_t>(stx.stx_ctime.tv_sec) + kSecondsFrom1601To1970) * 10'000'000 +
                     static_cast<int64_t>(stx.stx_ctime.tv_nsec) / 100;
  }
  return std::optional<LinkStat>(out);
}

base::Result<std::string> ResolveLinks(std::string_view path) {
  if (Invalid(path)) return OsFailure("路径无效", EINVAL);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!real) return OsFailure("无法解析路径", errno);
  return std::string(real.get());
}

}  // namespace zarn::sys
