#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/sys/fd.h"
#include "core/sys/file_identity.h"
#include "core/sys/internal/file_identity_linux.h"
#include "core/sys/path.h"

namespace zarn::sys {
namespace internal {

FileIdentity IdentityFromStatx(const struct statx& stx) {
  FileIdentity id;
  id.volume = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  id.index = stx.stx_ino;
  // An inode number is reused as soon as its object is gone; the birth time
  // tells the new object from the old one.
  const struct statx_timestamp& t = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime : stx.stx_ctime;
  id.createdNs = t.tv_sec * 1'000'000'000 + t.tv_nsec;
  id.folder = S_ISDIR(stx.stx_mode);
  return id;
}

}  // namespace internal

base::Result<FileIdentity> IdentityOf(NativeFile fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, internal::kIdentityMask, &stx) != 0) {
    return OsFailure("无法读取文件信息", errno);
  }
  return internal::IdentityFromStatx(stx);
}

base::Result<FileIdentity> FolderIdentity(std::string_view path) {
  if (!path::IsAbs(path) || path.find('\0') != std::string_view::npos) {
    return OsFailure("路径无效", EINVAL);
  }
  // O_PATH: a folder the user may enter but not list still has an identity.
  Fd fd(::open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return OsFailure("无法打开文件夹", errno);
  ZARN_ASSIGN_OR_RETURN(FileIdentity id, IdentityOf(fd.get()));
  if (!id.folder) return OsFailure("不是文件夹", ENOTDIR);
  return id;
}

}  // namespace zarn::sys
