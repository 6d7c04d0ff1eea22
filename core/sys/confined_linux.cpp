/*
 * Opens, examines, creates, links and removes entries relative to an open folder descriptor, so
 * that a later rename of the folder's path does not redirect the work. Each ConfinedDir method
 * first checks that a name is a single plain element, then hands it to a system call that does not
 * follow a link there. Opening and creating go through openat2 with kResolve, while the other
 * calls rely on the name check and their own flags. WalkWithoutLinks applies the same idea to a
 * whole path, holding one folder open at a time.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "core/sys/confined.h"
#include "core/sys/path.h"

namespace zarn::sys {
namespace {

// The first flag refuses a lookup that leaves the starting folder, the second a link in any
// element.
constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
constexpr int kOpenAttempts = 16;

// fstatat, linkat and unlinkat take no resolve flags, so this check is what confines them: without
// a slash there is no folder in between that could be a link.
bool PlainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// FIFOs, sockets and devices match no branch and keep the default kOther.
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileInfo::Kind::kLink;
  }
  info.size = static_cast<uint64_t>(st.st_size);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.deviceMajor = major(st.st_dev);
  info.deviceMinor = minor(st.st_dev);
  info.links = static_cast<uint64_t>(st.st_nlink);
  return info;
}

// Returns -1 with errno left from the last try, which callers read straight after wrapping the
// result. If all 16 tries are interrupted or raced, that error is reported.
int OpenBeneath(int dir, const std::string& name, uint64_t flags) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = kResolve;
  // EAGAIN: a rename raced the confined lookup; a few more tries settle it.
  long fd = -1;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return static_cast<int>(fd);
}

// The elements below "/" of an absolute clean path.
std::vector<std::string> Elements(std::string_view p) {
  // "/work/app" gives "work" and "app"; "/" gives an empty list because the scan starts behind the
  // first slash.
  std::vector<std::string> out;
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

base::Result<FileInfo> Inspect(NativeFile fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OsFailure("无法读取文件信息", errno);
  return InfoOf(st);
}

base::Result<ConfinedDir> ConfinedDir::Open(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return OsFailure("文件夹路径无效", EINVAL);
  // An O_PATH descriptor serves as the starting point for lookups and for fstat, but cannot be
  // read from.
  Fd fd(::open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return OsFailure("无法打开文件夹", errno);
  return ConfinedDir(std::move(fd));
}

base::Result<ConfinedDir> ConfinedDir::OpenDir(std::string_view name) const {
  if (!PlainElement(name)) return OsFailure("名称无效", EINVAL);
  // RESOLVE_NO_SYMLINKS refuses a final link too (ELOOP), O_PATH or not.
  Fd fd(OpenBeneath(fd_.get(), std::string(name), O_PATH | O_DIRECTORY));
  if (!fd) return OsFailure("无法打开文件夹", errno);
  return ConfinedDir(std::move(fd));
}

base::Result<std::optional<FileInfo>> ConfinedDir::Examine(std::string_view name) const {
  if (!PlainElement(name)) return OsFailure("名称无效", EINVAL);
  struct stat st {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Absence is a result, not an error; other failures, such as a denied lookup, are still
    // reported.
    if (errno == ENOENT) return std::optional<FileInfo>();
    return OsFailure("无法读取文件信息", errno);
  }
  return std::optional<FileInfo>(InfoOf(st));
}

base::Result<Fd> ConfinedDir::OpenRead(std::string_view name) const {
  if (!PlainElement(name)) return OsFailure("名称无效", EINVAL);
  // O_NONBLOCK: a FIFO swapped in after an examination must not block the open.
  Fd fd(OpenBeneath(fd_.get(), std::string(name), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) return OsFailure("无法打开文件", errno);
  // The present flags are fetched first so that clearing O_NONBLOCK leaves the others as they
  // were.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return OsFailure("无法设置文件模式", errno);
  }
  return fd;
}

base::Result<Fd> ConfinedDir::CreateExclusive(std::string_view name) const {
  if (!PlainElement(name)) return OsFailure("名称无效", EINVAL);
  struct open_how how {};
  // Filled in here because OpenBeneath sets no mode, which O_CREAT needs.
  how.flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  how.mode = 0600;
  how.resolve = kResolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, fd_.get(), std::string(name).c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return OsFailure("无法创建文件", errno);
  Fd out(static_cast<int>(fd));
  // The umask may have taken bits away, never added any; make it exact.
  if (::fchmod(out.get(), 0600) != 0) return OsFailure("无法设置文件权限", errno);
  return out;
}

base::Status ConfinedDir::Link(std::string_view from, std::string_view to) const {
  if (!PlainElement(from) || !PlainElement(to)) return OsFailure("名称无效", EINVAL);
  // Flags 0: a link at `from` is linked itself, not followed.
  if (::linkat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str(), 0) != 0) {
    return OsFailure("无法创建硬链接", errno);
  }
  return base::Ok();
}

base::Status ConfinedDir::Remove(std::string_view name) const {
  if (!PlainElement(name)) return OsFailure("名称无效", EINVAL);
  // Without AT_REMOVEDIR a folder is refused, so this removes non-folder entries.
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return OsFailure("无法删除文件", errno);
  return base::Ok();
}

// At the top of each round dir is the folder that holds elems[i]. For "/work/app/src" with app a
// link, the walk passes work and stops with kLink and found 1.
Walk WalkWithoutLinks(std::string_view path) {
  Walk w;
  // Paths such as "/a//b" or "/a/../b" differ from their cleaned form and return the default
  // kFailed with found 0.
  if (path.find('\0') != std::string_view::npos || !path::IsAbs(path) || path::Clean(path) != path) return w;
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return w;
  const std::vector<std::string> elems = Elements(path);
  // Starts true for "/", which has no elements and goes straight to kEnd.
  w.lastIsFolder = true;
  for (size_t i = 0; i < elems.size(); ++i) {
    w.found = i;
    struct stat st {};
    if (::fstatat(dir.get(), elems[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      w.stop = errno == ENOENT ? Walk::Stop::kMissing : Walk::Stop::kFailed;
      w.lastIsFolder = false;
      return w;
    }
    if (S_ISLNK(st.st_mode)) {
      w.stop = Walk::Stop::kLink;
      w.lastIsFolder = false;
      return w;
    }
    const bool last = i + 1 == elems.size();
    // A file in last place is still a complete walk; it is kNotFolder only when more elements
    // follow.
    if (!S_ISDIR(st.st_mode)) {
      w.lastIsFolder = false;
      if (!last) {
        w.stop = Walk::Stop::kNotFolder;
        return w;
      }
      break;
    }
    if (last) break;
    // Through the folder just examined, so a link swapped in meanwhile fails here.
    Fd next(::openat(dir.get(), elems[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // An entry replaced by a link since the examination ends as kFailed, not kLink, because the
    // open reports an error other than ENOENT.
    if (!next) {
      w.stop = errno == ENOENT ? Walk::Stop::kMissing : Walk::Stop::kFailed;
      w.lastIsFolder = false;
      return w;
    }
    dir = std::move(next);
  }
  // Both breaks also arrive here, where found still holds the last index and must become the full
  // count.
  w.found = elems.size();
  w.stop = Walk::Stop::kEnd;
  return w;
}

}  // namespace zarn::sys
