/*
 * Each change is one system call relative to the folder's descriptor, made after PlainElement has
 * refused a name that could lead elsewhere. Creation goes through openat2, so the kernel itself
 * also refuses links and escapes. Listing and flushing take no name and first reopen the folder
 * through OpenListable. Failures carry the errno of the call that failed.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/sys/confined_ops.h"

namespace zarn::sys {
namespace {

// The NUL check matters because the calls below take C strings: "a\0b" would be cut short and act
// on "a".
bool PlainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Status BadName() { return OsFailure("名称无效", EINVAL); }

// The folder itself opened for reading, which an O_PATH handle is not.
base::Result<Fd> OpenListable(const ConfinedDir& dir) {
  Fd fd(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return OsFailure("无法打开文件夹", errno);
  return fd;
}

}  // namespace

base::Result<Fd> CreateExclusive(const ConfinedDir& dir, std::string_view name, int access, mode_t mode) {
  if (!PlainElement(name)) return BadName().error();
  if (access != O_RDWR && access != O_WRONLY) return OsFailure("打开方式无效", EINVAL);
  struct open_how how {};
  // O_CREAT with O_EXCL fails with EEXIST even when the name is a dangling link, so nothing is
  // created at the link's target.
  how.flags = static_cast<uint64_t>(access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // A string_view need not end in NUL, so the name is copied once and kept for the retries.
  const std::string n(name);
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, dir.fd(), n.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsFailure("无法创建文件", errno);
  return Fd(static_cast<int>(fd));
}

base::Status LinkName(const ConfinedDir& dir, std::string_view from, std::string_view to) {
  if (!PlainElement(from) || !PlainElement(to)) return BadName();
  // No AT_SYMLINK_FOLLOW: a link named `from` is linked itself, never its target.
  if (::linkat(dir.fd(), std::string(from).c_str(), dir.fd(), std::string(to).c_str(), 0) != 0) {
    return OsFailure("无法创建链接", errno);
  }
  return base::Ok();
}

base::Status RenameName(const ConfinedDir& dir, std::string_view from, std::string_view to) {
  if (!PlainElement(from) || !PlainElement(to)) return BadName();
  if (::renameat(dir.fd(), std::string(from).c_str(), dir.fd(), std::string(to).c_str()) != 0) {
    return OsFailure("无法重命名文件", errno);
  }
  return base::Ok();
}

base::Status RemoveName(const ConfinedDir& dir, std::string_view name) {
  if (!PlainElement(name)) return BadName();
  if (::unlinkat(dir.fd(), std::string(name).c_str(), 0) != 0) return OsFailure("无法删除文件", errno);
  return base::Ok();
}

base::Result<std::vector<std::string>> ListNames(const ConfinedDir& dir) {
  ZARN_ASSIGN_OR_RETURN(Fd fd, OpenListable(dir));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return OsFailure("无法读取文件夹", errno);
  // fdopendir takes the descriptor over only on success; releasing it earlier would leak it when d
  // is null.
  fd.release();  // owned by d now
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call, since growing the vector may set it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved first because closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return OsFailure("无法读取文件夹", err);
  return names;
}

base::Status SyncDir(const ConfinedDir& dir) {
  ZARN_ASSIGN_OR_RETURN(Fd fd, OpenListable(dir));
  if (::fsync(fd.get()) != 0) return OsFailure("无法写入磁盘", errno);
  return base::Ok();
}

}  // namespace zarn::sys
