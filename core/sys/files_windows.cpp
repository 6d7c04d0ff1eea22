/*
 * Finds, checks and opens files through Win32, and answers questions about folders, volumes and
 * the environment. Paths come in as UTF-8, are widened for each system call and are turned back
 * into UTF-8 on the way out. Opening the chosen program goes from cheap to certain: first the text
 * of the path, then each step of it on disk, then the opened handle itself, which is what the
 * caller receives. Looking up a program by name is a separate route that returns a path and opens
 * nothing. Failures come back as results, or as an empty value where the return type has no room
 * for an error.
 */
#include "core/sys/internal/win.h"

#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "core/sys/files.h"
#include "core/sys/path_windows_rules.h"
#include "core/sys/user.h"

namespace zarn::sys {
namespace {

using internal::LastFailure;
using internal::Wide;

// Puts the detail after the sentinel's fixed text and attaches the sentinel itself, so callers can
// test for it with base::Is whatever the detail says.
base::Error Missing(std::string_view why) {
  return base::Error(std::string(kErrPathMissing.text) + "：" + std::string(why), &kErrPathMissing,
                     std::nullopt);
}

base::Error Refused(std::string_view why) {
  return base::Error(std::string(kErrPathRefused.text) + "：" + std::string(why), &kErrPathRefused,
                     std::nullopt);
}

// Win32 takes a path as a string ended by NUL, so one inside would cut it short: "C:\a", NUL, "b"
// would be handled as C:\a. Callers refuse such input first.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Asks whether something exists that is not a folder; neither the extension nor the content is
// looked at.
bool IsExecutableFile(const std::string& p) {
  DWORD attrs = ::GetFileAttributesW(Wide(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Owner-only: the token user alone, full access, inherited by what is made
// inside; P keeps the parent's entries out.
struct OwnerOnly {
  // Allocated by the conversion call in Make and owned by this struct. It stays null until Make
  // succeeds, which MakeDirs uses as the sign that a descriptor is wanted.
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  ~OwnerOnly() {
    if (sd != nullptr) ::LocalFree(sd);
  }
  bool Make() {
    std::string sid = CurrentUserId();
    if (sid.empty()) return false;
    std::wstring sddl = Wide("D:P(A;OICI;FA;;;" + sid + ")");
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return false;
    }
    // sa merely points at sd, so the struct has to outlive each call that is given sa.
    sa.lpSecurityDescriptor = sd;
    return true;
  }
};

}  // namespace

base::Result<Fd> OpenChosenExecutable(std::string_view path) {
  if (winpath::CheckChosenCodexPath(path) != winpath::ChosenPathCheck::kOk) {
    return Refused("不是本机磁盘上规范的 codex.exe 路径");
  }
  // The first three characters are the drive root, as in C:\, which is the form GetDriveTypeW
  // expects. Network, optical and RAM drives are refused here.
  UINT drive = ::GetDriveTypeW(Wide(path.substr(0, 3)).c_str());
  if (drive != DRIVE_REMOVABLE && drive != DRIVE_FIXED) return Refused("不在本机磁盘上");

  const std::vector<std::string> walked = winpath::WalkedPrefixes(path);
  for (size_t i = 0; i < walked.size(); ++i) {
    // Only the last prefix may be the program; the ones before it must be folders.
    const bool last = i + 1 == walked.size();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // The entry's own attributes: a link is not followed here.
    if (!::GetFileAttributesExW(Wide(walked[i]).c_str(), GetFileExInfoStandard, &data)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Missing(walked[i]);
      return Refused("无法读取 " + walked[i]);
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Refused(walked[i] + " 是链接");
    const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Nothing can exist below a plain file, so this counts as missing and not as refused.
    if (!last && !folder) return Missing(walked[i] + " 不是文件夹");
    if (last && folder) return Refused("不是普通文件");
  }

  // FILE_SHARE_READ only: while held, nobody can write, rename or delete it.
  Fd file = internal::Own(::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // The file may have gone since the walk, so missing is told apart once more. A file that someone
  // else has open for writing clashes with the share mode and ends up as refused.
  if (!file) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Missing("codex.exe");
    return Refused("无法打开文件");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // Asks the handle, not the path: the entry could have been replaced between the walk and the
  // open. Since the open does not follow links, a link put there meanwhile shows its reparse
  // attribute here.
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return Refused("不是普通文件");
  }
  char head[2];
  auto n = ReadAt(file.get(), head, sizeof head, 0);
  LARGE_INTEGER zero{};
  // Windows programs begin with the letters MZ. A file shorter than two bytes fails on the count.
  // The pointer is then set back to the start, so the caller's first read begins at offset 0.
  if (!n.ok() || *n != sizeof head || head[0] != 'M' || head[1] != 'Z' ||
      !::SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN)) {
    return Refused("不是本机可执行程序");
  }
  return file;
}

base::Result<std::optional<std::string>> LookPath(std::string_view name) {
  // An unset PATH is treated like an empty one: the lookup succeeds and finds nothing.
  return LookPathIn(name, GetEnv("PATH").value_or(""));
}

base::Result<std::optional<std::string>> LookPathIn(std::string_view name, std::string_view dirs) {
  if (name.empty() || HasNul(name)) return base::Error("程序名无效");
  std::string file(name);
  // "codex" becomes codex.exe, while a name that already has a dot, such as codex.cmd, is taken as
  // it is.
  if (file.find('.') == std::string::npos) file += ".exe";
  // A name with a separator or a colon is a path and is not searched for in the folders. It is
  // accepted if it is absolute and exists; otherwise the answer is "not found".
  if (file.find_first_of("\\/:") != std::string::npos) {
    if (winpath::IsAbs(file) && IsExecutableFile(file)) return std::optional<std::string>(file);
    return std::optional<std::string>();
  }
  size_t i = 0;
  // For "a;b" i takes the values 0 and 2 and then 4, which is past the size of 3 and ends the
  // loop. A trailing semicolon gives one more, empty entry, which the IsAbs test drops.
  while (i <= dirs.size()) {
    size_t j = dirs.find(';', i);
    if (j == std::string_view::npos) j = dirs.size();
    std::string dir(dirs.substr(i, j - i));
    i = j + 1;
    // Entries may be wrapped in quotes. The size test keeps a lone quote from being taken as both
    // ends of a pair.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // A relative entry would find whatever the current folder holds.
    if (!winpath::IsAbs(dir) || HasNul(dir)) continue;
    std::string candidate = winpath::Clean(dir + "\\" + file);
    // The first match wins, so the order of the folders decides.
    if (IsExecutableFile(candidate)) return std::optional<std::string>(candidate);
  }
  return std::optional<std::string>();
}

bool IsRegularOrNonDir(std::string_view p) {
  if (p.empty() || HasNul(p)) return false;
  return IsExecutableFile(std::string(p));
}

std::string HomeDir() {
  std::optional<std::string> home = GetEnv("USERPROFILE");
  if (home && winpath::IsAbs(*home)) return *home;
  // The shell allocates this string, and it has to go back through CoTaskMemFree whether or not
  // the call succeeds.
  PWSTR folder = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder))) {
    out = internal::Utf8(folder);
  }
  ::CoTaskMemFree(folder);
  return out;
}

std::optional<std::string> GetEnv(std::string_view name) {
  std::wstring w = Wide(name);
  // An empty value also gives 0: only a fresh ERROR_ENVVAR_NOT_FOUND means unset.
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call counts the closing NUL, the second does not: for "x y" they give 4 and 3, and
  // the resize drops the spare unit.
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), value.data(), n);
  value.resize(n);
  return internal::Utf8(value);
}

std::string WorkingDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  // The return type has no room for an error, so an empty string stands for failure.
  if (n == 0) return "";
  std::wstring dir(n, L'\0');
  n = ::GetCurrentDirectoryW(n, dir.data());
  dir.resize(n);
  return internal::Utf8(dir);
}

base::Status MakeDirs(std::string_view path, FileMode mode) {
  if (path.empty() || HasNul(path)) return base::Error("文件夹路径无效");
  const std::string clean = winpath::Clean(path);
  OwnerOnly owner;
  // A mode without group and other bits asks for a private folder: 0700 & 077 is 0, while 0755 &
  // 077 is 055 and takes the default rights. If the descriptor cannot be built, nothing is
  // created.
  if ((mode & 077) == 0 && !owner.Make()) return LastFailure("无法设置文件夹权限：" + clean);
  SECURITY_ATTRIBUTES* sa = owner.sd != nullptr ? &owner.sa : nullptr;
  const std::vector<std::string> prefixes = winpath::WalkedPrefixes(clean);
  for (const std::string& prefix : prefixes) {
    // Folders that already exist are passed over and keep the rights they have; the descriptor
    // applies to newly made ones. After a failure the levels made so far stay in place.
    if (::CreateDirectoryW(Wide(prefix).c_str(), sa)) continue;
    DWORD err = ::GetLastError();
    DWORD attrs = ::GetFileAttributesW(Wide(prefix).c_str());
    // Creating an existing folder can fail with another code, such as access denied on a drive
    // root, so the attributes decide too. err was saved beforehand because reading them may
    // replace the last error.
    if (err == ERROR_ALREADY_EXISTS || attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      return OsFailure("已存在同名文件：" + prefix, ERROR_DIRECTORY);
    }
    return OsFailure("无法创建文件夹：" + prefix, static_cast<int>(err));
  }
  return base::Ok();
}

base::Result<uint64_t> FreeSpace(std::string_view path) {
  if (HasNul(path)) return OsFailure("路径无效", ERROR_INVALID_NAME);
  ULARGE_INTEGER avail{};
  // The bytes this user may still use, quotas included.
  if (!::GetDiskFreeSpaceExW(Wide(path).c_str(), &avail, nullptr, nullptr)) return LastFailure("无法读取磁盘空间");
  return static_cast<uint64_t>(avail.QuadPart);
}

base::Result<bool> IsNetworkLocation(std::string_view path) {
  if (HasNul(path) || !winpath::IsAbs(path)) return OsFailure("路径无效", ERROR_INVALID_NAME);
  // GetDriveTypeW wants a root with its closing backslash, so one is added to the volume name.
  std::wstring root = Wide(winpath::VolumeName(path) + "\\");
  UINT type = ::GetDriveTypeW(root.c_str());
  if (type == DRIVE_NO_ROOT_DIR) return OsFailure("找不到所在磁盘", ERROR_PATH_NOT_FOUND);
  return type == DRIVE_REMOTE;
}

base::Result<std::string> FinalPath(NativeFile fd) {
  constexpr DWORD kUnits = 32768;
  std::wstring buf(kUnits, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(fd, buf.data(), kUnits, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0) return LastFailure("无法读取文件路径");
  // On success n leaves out the NUL and is at most kUnits - 1; a larger value is the size that
  // would have been needed, and the buffer then holds no usable path.
  if (n > kUnits - 1) return OsFailure("文件路径过长", ERROR_FILENAME_EXCED_RANGE);
  buf.resize(n);
  std::string out = internal::Utf8(buf);
  if (out.rfind("\\\\?\\", 0) == 0) out.erase(0, 4);
  return out;
}

}  // namespace zarn::sys
