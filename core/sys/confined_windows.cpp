/*
 * ConfinedDir::Open turns a path into a folder handle, and the other methods reach entries from it
 * by a single checked name. They share OpenBelow, which opens a reparse point itself, so a link
 * shows up in the file information of the open handle and can be refused there. Judging the handle
 * instead of the name means that what was checked is what gets used. WalkWithoutLinks applies the
 * same step repeatedly, one element at a time from the drive root, and reports where it stopped.
 */
#include "core/sys/internal/win.h"

#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <vector>

#include "core/sys/confined.h"
#include "core/sys/user.h"
#include "core/sys/path_windows_rules.h"

namespace zarn::sys {
namespace {

using internal::LastFailure;
using internal::Wide;

// Lets other processes read, write, rename or delete the entry while it is open here.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The colon is refused because "a:b" names a stream of the file "a". The set is given its length,
// 4, since a plain literal would end before the NUL and leave it unchecked.
bool PlainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) ==
                                                              std::string_view::npos;
}

FileInfo InfoOf(const BY_HANDLE_FILE_INFORMATION& st) {
  FileInfo info;
  // Tested first because a junction carries the directory attribute as well and would otherwise
  // pass for a folder.
  if ((st.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.kind = FileInfo::Kind::kLink;
  } else if ((st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = FileInfo::Kind::kDirectory;
  } else if ((st.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
    info.kind = FileInfo::Kind::kRegular;
  }
  // Windows splits the 64-bit value into halves: high 1 and low 5 give 4294967296 + 5 =
  // 4294967301.
  info.size = (static_cast<uint64_t>(st.nFileSizeHigh) << 32) | st.nFileSizeLow;
  info.device = st.dwVolumeSerialNumber;
  info.inode = (static_cast<uint64_t>(st.nFileIndexHigh) << 32) | st.nFileIndexLow;
  info.links = st.nNumberOfLinks;
  return info;
}

// Opens (or with FILE_CREATE creates) `name` relative to the folder
// handle, a reparse point itself rather than its target; a Windows error
// code on failure.
DWORD OpenBelow(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG options, Fd& out,
                ULONG disposition = FILE_OPEN, PSECURITY_DESCRIPTOR sd = nullptr) {
  std::wstring w = Wide(name);
  UNICODE_STRING us;
  us.Buffer = w.data();
  // UNICODE_STRING counts bytes and only points into w, so w has to live until NtCreateFile
  // returns.
  us.Length = us.MaximumLength = static_cast<USHORT>(w.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  // The folder handle is the root for the lookup, and case is ignored as usual on Windows.
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, sd);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // SYNCHRONIZE is added because synchronous, non-alertable I/O requires it.
  // FILE_OPEN_REPARSE_POINT keeps the lookup from following a link in the last element.
  NTSTATUS st = ::NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                               disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                               nullptr, 0);
  if (st < 0) return ::RtlNtStatusToDosError(st);
  // Reached only on success, so a failed open leaves the caller's Fd as it was.
  out.reset(h);
  return ERROR_SUCCESS;
}

// The token user alone, full access; P keeps inherited entries out.
struct OwnerOnlyFile {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~OwnerOnlyFile() {
    // The conversion in Make allocates the descriptor with LocalAlloc, so LocalFree has to release
    // it.
    if (sd != nullptr) ::LocalFree(sd);
  }
  // Builds an access list with a single entry, granting full access to the current user's id. An
  // empty id fails before the conversion. On success sd is owned by this object and is valid only
  // as long as it lives.
  bool Make() {
    std::string sid = CurrentUserId();
    return !sid.empty() && ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                               Wide("D:P(A;;FA;;;" + sid + ")").c_str(), SDDL_REVISION_1, &sd, nullptr);
  }
};

base::Result<FileInfo> InfoOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION st{};
  if (!::GetFileInformationByHandle(h, &st)) return LastFailure("无法读取文件信息");
  return InfoOf(st);
}

// The elements below the root of a clean drive path.
std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  // Skips the root, such as "C:\". For "C:\a\b" the first separator is at 4, giving "a"; the
  // search from 5 finds none, so "b" runs to the end. "C:\" alone gives an empty list.
  size_t i = 3;
  while (i < p.size()) {
    size_t j = p.find('\\', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

base::Result<FileInfo> Inspect(NativeFile fd) { return InfoOfHandle(fd); }

base::Result<ConfinedDir> ConfinedDir::Open(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return OsFailure("文件夹路径无效", ERROR_INVALID_NAME);
  // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder with CreateFileW. Links in this path
  // are followed; confinement starts at the folder that was reached.
  Fd fd = internal::Own(::CreateFileW(Wide(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!fd) return LastFailure("无法打开文件夹");
  ZARN_ASSIGN_OR_RETURN(FileInfo info, InfoOfHandle(fd.get()));
  if (info.kind != FileInfo::Kind::kDirectory) return OsFailure("不是文件夹", ERROR_DIRECTORY);
  return ConfinedDir(std::move(fd));
}

base::Result<ConfinedDir> ConfinedDir::OpenDir(std::string_view name) const {
  if (!PlainElement(name)) return OsFailure("名称无效", ERROR_INVALID_NAME);
  Fd fd;
  if (DWORD err = OpenBelow(fd_.get(), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_DIRECTORY_FILE, fd)) {
    return OsFailure("无法打开文件夹", static_cast<int>(err));
  }
  ZARN_ASSIGN_OR_RETURN(FileInfo info, InfoOfHandle(fd.get()));
  // OpenBelow succeeds on a link to a folder, so the link has to be recognised from the handle
  // before it becomes a ConfinedDir.
  if (info.kind == FileInfo::Kind::kLink) return OsFailure("是链接", internal::kErrorReparseRefused);
  return ConfinedDir(std::move(fd));
}

base::Result<std::optional<FileInfo>> ConfinedDir::Examine(std::string_view name) const {
  if (!PlainElement(name)) return OsFailure("名称无效", ERROR_INVALID_NAME);
  Fd fd;
  // No option restricts the type, so files, folders and links can all be examined.
  if (DWORD err = OpenBelow(fd_.get(), name, FILE_READ_ATTRIBUTES, 0, fd)) {
    // A missing name is an answer here, not a failure: the result is ok and holds an empty
    // optional.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<FileInfo>();
    return OsFailure("无法读取文件信息", static_cast<int>(err));
  }
  ZARN_ASSIGN_OR_RETURN(FileInfo info, InfoOfHandle(fd.get()));
  return std::optional<FileInfo>(info);
}

base::Result<Fd> ConfinedDir::OpenRead(std::string_view name) const {
  if (!PlainElement(name)) return OsFailure("名称无效", ERROR_INVALID_NAME);
  Fd fd;
  // Others may keep writing and removing it: a lock file stays Codex's to manage.
  if (DWORD err = OpenBelow(fd_.get(), name, FILE_GENERIC_READ, FILE_NON_DIRECTORY_FILE, fd)) {
    return OsFailure("无法打开文件", static_cast<int>(err));
  }
  ZARN_ASSIGN_OR_RETURN(FileInfo info, InfoOfHandle(fd.get()));
  // A file link opens successfully as itself, and reading must not continue with that handle.
  if (info.kind == FileInfo::Kind::kLink) return OsFailure("是链接", internal::kErrorReparseRefused);
  return fd;
}

base::Result<Fd> ConfinedDir::CreateExclusive(std::string_view name) const {
  if (!PlainElement(name)) return OsFailure("名称无效", ERROR_INVALID_NAME);
  OwnerOnlyFile owner;
  // Made before the file, so the restriction applies from creation on, with no moment under wider
  // access.
  if (!owner.Make()) return LastFailure("无法设置文件权限");
  Fd fd;
  if (DWORD err = OpenBelow(fd_.get(), name, GENERIC_READ | GENERIC_WRITE, FILE_NON_DIRECTORY_FILE, fd, FILE_CREATE,
                            owner.sd)) {
    return OsFailure("无法创建文件", static_cast<int>(err));
  }
  return fd;
}

base::Status ConfinedDir::Link(std::string_view from, std::string_view to) const {
  if (!PlainElement(from) || !PlainElement(to)) return OsFailure("名称无效", ERROR_INVALID_NAME);
  Fd source;
  if (DWORD err = OpenBelow(fd_.get(), from, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_NON_DIRECTORY_FILE,
                            source)) {
    return OsFailure("无法创建硬链接", static_cast<int>(err));
  }
  // The new name is resolved below the same folder handle.
  std::wstring w = Wide(to);
  // One block for the fixed part and the name that follows it; FileNameLength is in bytes, without
  // a terminator.
  std::vector<unsigned char> buf(sizeof(FILE_LINK_INFORMATION) + w.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_LINK_INFORMATION*>(buf.data());
  // Makes an existing `to` an error instead of replacing it.
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = fd_.get();
  info->FileNameLength = static_cast<ULONG>(w.size() * sizeof(wchar_t));
  std::copy(w.begin(), w.end(), info->FileName);
  IO_STATUS_BLOCK io{};
  NTSTATUS st = ::NtSetInformationFile(source.get(), &io, info, static_cast<ULONG>(buf.size()), FileLinkInformation);
  if (st < 0) return OsFailure("无法创建硬链接", static_cast<int>(::RtlNtStatusToDosError(st)));
  return base::Ok();
}

base::Status ConfinedDir::Remove(std::string_view name) const {
  if (!PlainElement(name)) return OsFailure("名称无效", ERROR_INVALID_NAME);
  Fd fd;
  if (DWORD err = OpenBelow(fd_.get(), name, DELETE, FILE_NON_DIRECTORY_FILE, fd)) {
    return OsFailure("无法删除文件", static_cast<int>(err));
  }
  // Marks the file for deletion; the name goes once the last handle to the file is closed,
  // including those held by other processes.
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!::SetFileInformationByHandle(fd.get(), FileDispositionInfo, &gone, sizeof gone)) {
    return LastFailure("无法删除文件");
  }
  return base::Ok();
}

// `found` counts the elements passed before the stop. For "C:\a\b" with "b" missing it is 1 with
// kMissing; when both exist it is 2 with kEnd. lastIsFolder is true only if the walk got to the
// end and the last element, or the bare root, is a folder.
Walk WalkWithoutLinks(std::string_view path) {
  Walk w;
  // Only a clean, absolute path on a drive letter is walked; a two-character volume such as "C:"
  // rules out network shares. Other paths return the Walk in its initial state.
  if (path.find('\0') != std::string_view::npos || !winpath::IsAbs(path) || winpath::Clean(path) != path ||
      winpath::VolumeName(path).size() != 2) {
    return w;
  }
  Fd dir = internal::Own(::CreateFileW(Wide(path.substr(0, 3)).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                       kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return w;
  const std::vector<std::string> elems = Elements(path);
  w.lastIsFolder = true;
  for (size_t i = 0; i < elems.size(); ++i) {
    w.found = i;
    const bool last = i + 1 == elems.size();
    Fd next;
    DWORD err = OpenBelow(dir.get(), elems[i], FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_TRAVERSE, 0, next);
    // An element that may not be listed can often still be identified, so the open is tried again
    // with attribute access alone.
    if (err == ERROR_ACCESS_DENIED) err = OpenBelow(dir.get(), elems[i], FILE_READ_ATTRIBUTES, 0, next);
    auto info = err == ERROR_SUCCESS ? InfoOfHandle(next.get()) : base::Result<FileInfo>(OsFailure("", err));
    if (!info.ok()) {
      w.stop = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? Walk::Stop::kMissing
                                                                            : Walk::Stop::kFailed;
      w.lastIsFolder = false;
      return w;
    }
    if (info->kind == FileInfo::Kind::kLink) {
      w.stop = Walk::Stop::kLink;
      w.lastIsFolder = false;
      return w;
    }
    // A file is acceptable as the last element and ends the walk normally; before that, nothing
    // can lie below it.
    if (info->kind != FileInfo::Kind::kDirectory) {
      w.lastIsFolder = false;
      if (!last) {
        w.stop = Walk::Stop::kNotFolder;
        return w;
      }
      break;
    }
    // The next element is looked up through the folder just examined.
    dir = std::move(next);
  }
  w.found = elems.size();
  w.stop = Walk::Stop::kEnd;
  return w;
}

}  // namespace zarn::sys
