/*
 * Implements opening a chosen executable, program lookup, environment queries and folder creation
 * with Linux system calls. OpenChosenExecutable walks down the path through descriptors and then
 * inspects the opened file itself, so its verdict concerns the object it returns. LookPath hands
 * $PATH to LookPathIn, which takes the first match. Public functions given a path reject an
 * embedded NUL, because c_str() would silently cut the name there. Lookups of unknown length retry
 * with a doubled buffer.
 */
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/sys/files.h"
#include "core/sys/internal/remote_fs.h"
#include "core/sys/path.h"

namespace zarn::sys {
namespace {

constexpr std::string_view kChosenName = "codex";
constexpr char kElfMagic[4] = {'\x7f', 'E', 'L', 'F'};

// The sentinel's address travels with the error, so base::Is can tell missing from refused
// whatever reason is added to the text.
base::Error Missing(std::string_view why) {
  return base::Error(std::string(kErrPathMissing.text) + "：" + std::string(why), &kErrPathMissing,
                     std::nullopt);
}

base::Error Refused(std::string_view why) {
  return base::Error(std::string(kErrPathRefused.text) + "：" + std::string(why), &kErrPathRefused,
                     std::nullopt);
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The elements below "/" of an absolute clean path.
std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  // Starts past the leading slash: "/a/b" gives "a" and "b", and "/" gives nothing.
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program counts as one.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0) return false;
  // AT_EACCESS asks for the effective user, whose rights decide an exec; without it the real user
  // would be tested.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

base::Result<Fd> OpenChosenExecutable(std::string_view path) {
  // Requiring the clean form rules out "..", doubled slashes and a trailing slash, so the walk
  // meets plain names only.
  if (HasNul(path) || !path::IsAbs(path) || path::Clean(path) != path) {
    return Refused("不是规范的绝对路径");
  }
  const std::vector<std::string> elems = Elements(path);
  // "/" has no elements, so the emptiness test must come before back().
  if (elems.empty() || elems.back() != kChosenName) return Refused("文件名不是 codex");

  // Walk from "/" through descriptors, each element examined relative to the
  // folder opened before it, so the file we open is the chain we examined.
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Refused("无法打开 /");
  for (size_t i = 0; i < elems.size(); ++i) {
    const char* name = elems[i].c_str();
    const bool last = i + 1 == elems.size();
    struct stat st {};
    // Describes a link itself rather than its target; otherwise the link test below could never
    // succeed.
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Missing(elems[i]);
      return Refused("无法读取 " + elems[i]);
    }
    if (S_ISLNK(st.st_mode)) return Refused(elems[i] + " 是链接");
    if (!last) {
      // Nothing can exist below a non-folder, so this counts as missing, not refused.
      if (!S_ISDIR(st.st_mode)) return Missing(elems[i] + " 不是文件夹");
      // O_NOFOLLOW and O_DIRECTORY repeat the checks at the moment of opening, so a link put here
      // after fstatat makes the open fail. O_PATH needs no read permission on the folder.
      Fd next(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        if (errno == ENOENT) return Missing(elems[i]);
        return Refused("无法打开 " + elems[i]);
      }
      // Closes the parent and makes this folder the base for the next element.
      dir = std::move(next);
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Refused("不是普通文件");
  }

  // O_NONBLOCK: a FIFO swapped in after the check must not block the open.
  Fd file(::openat(dir.get(), std::string(kChosenName).c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    if (errno == ENOENT) return Missing(std::string(kChosenName));
    return Refused("无法打开文件");
  }
  // The flag was needed for the open alone; clearing it gives the caller an ordinary blocking
  // descriptor.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

  struct statfs fs {};
  if (::fstatfs(file.get(), &fs) != 0) return Refused("无法读取所在文件系统");
  if (internal::IsRemoteFileSystem(static_cast<uint64_t>(fs.f_type))) return Refused("位于网络位置");
  struct stat st {};
  // The earlier test looked at the name. This one looks at what was really opened, which may have
  // been replaced in between.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Refused("不是普通文件");

  char head[sizeof kElfMagic];
  ssize_t n;
  do {
    // pread keeps the offset at 0 for the caller. A three-byte file returns 3 and fails the length
    // test before memcmp sees an unfilled byte.
    n = ::pread(file.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kElfMagic, sizeof head) != 0) {
    return Refused("不是本机可执行程序");
  }
  return file;
}

base::Result<std::optional<std::string>> LookPath(std::string_view name) {
  return LookPathIn(name, GetEnv("PATH").value_or(""));
}

base::Result<std::optional<std::string>> LookPathIn(std::string_view name, std::string_view dirs) {
  if (name.empty() || HasNul(name)) return base::Error("程序名无效");
  // A name with a slash never uses dirs. "rel/tool" gives an empty result, not an error.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (path::IsAbs(p) && IsExecutableFile(p)) return std::optional<std::string>(p);
    return std::optional<std::string>();
  }
  size_t i = 0;
  // The <= lets an empty list or a trailing ':' produce one last empty entry, which is then
  // skipped as not absolute.
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string_view::npos) j = dirs.size();
    std::string_view dir = dirs.substr(i, j - i);
    i = j + 1;
    // A relative entry would find whatever the current folder holds.
    if (!path::IsAbs(dir) || HasNul(dir)) continue;
    std::string candidate = path::Join(dir, name);
    if (IsExecutableFile(candidate)) return std::optional<std::string>(candidate);
  }
  return std::optional<std::string>();
}

bool IsRegularOrNonDir(std::string_view path) {
  if (path.empty() || HasNul(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string HomeDir() {
  std::optional<std::string> home = GetEnv("HOME");
  if (home && path::IsAbs(*home)) return *home;
  // sysconf may give -1 for no fixed limit; the buffer then starts at 16 KiB.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns its error instead of setting errno. A user without an entry ends the loop
  // with found still null.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return "";
  // pw_dir points into buf, so it is copied into the returned string before buf is destroyed.
  return found->pw_dir;
}

std::string WorkingDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // The buffer doubles from 4096 bytes to at most 2 MiB before giving up.
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

base::Status MakeDirs(std::string_view path, FileMode mode) {
  if (path.empty() || HasNul(path)) return base::Error("文件夹路径无效");
  const std::string clean = path::Clean(path);
  // "/a/b" yields the prefixes "/a" and "/a/b"; "a/b" yields "a" and "a/b".
  size_t i = path::IsAbs(clean) ? 1 : 0;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    const std::string prefix = clean.substr(0, j);
    const bool last = j == clean.size();
    i = j + 1;
    if (prefix == "/" || prefix.empty()) continue;
    // Creating first and examining EEXIST afterwards also copes with another process making the
    // same folder meanwhile.
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (last) {
        // Through a descriptor, so a link swapped in meanwhile is not followed.
        Fd made(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made || ::fchmod(made.get(), mode) != 0) {
          return OsFailure("无法设置文件夹权限：" + prefix, errno);
        }
      }
      continue;
    }
    // Saved because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder will do as a parent. A dangling link fails here
    // and is reported as EEXIST.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return OsFailure("已存在同名文件：" + prefix, ENOTDIR);
    }
    return OsFailure("无法创建文件夹：" + prefix, err);
  }
  return base::Ok();
}

base::Result<uint64_t> FreeSpace(std::string_view path) {
  if (HasNul(path)) return OsFailure("路径无效", EINVAL);
  struct statvfs fs {};
  if (::statvfs(std::string(path).c_str(), &fs) != 0) return OsFailure("无法读取磁盘空间", errno);
  // f_bavail counts units of f_frsize: 1000 free units of 4096 bytes are 4,096,000 bytes. The cast
  // makes the product 64-bit.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

base::Result<bool> IsNetworkLocation(std::string_view path) {
  if (HasNul(path)) return OsFailure("路径无效", EINVAL);
  struct statfs fs {};
  if (::statfs(std::string(path).c_str(), &fs) != 0) return OsFailure("无法读取所在文件系统", errno);
  return internal::IsRemoteFileSystem(static_cast<uint64_t>(fs.f_type));
}

base::Result<std::string> FinalPath(NativeFile fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return OsFailure("无法读取文件路径", errno);
    // readlink cuts a long path without an error, so a completely filled buffer may be incomplete
    // and is retried at twice the size.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() > (1u << 20)) return OsFailure("文件路径过长", ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zarn::sys
