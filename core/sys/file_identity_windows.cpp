/*
 * Builds identities and versions from Windows file information, with the volume serial number,
 * file index and creation time in the roles of device, inode and birth time. IdentityOf reads an
 * open handle, and VersionOf adds size and change time to that. FolderIdentity opens a path, turns
 * away reparse points and non-folders, and passes the same handle to IdentityOf, so what was
 * examined is what gets identified.
 */
#include "core/sys/fd.h"
#include "core/sys/file_identity.h"
#include "core/sys/internal/win.h"
#include "core/sys/path.h"

namespace zarn::sys {

base::Result<FileIdentity> IdentityOf(NativeFile fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(fd, &info)) return internal::LastFailure("无法读取文件信息");
  FileIdentity id;
  id.volume = info.dwVolumeSerialNumber;
  // Widened before the shift, as shifting a 32-bit DWORD by 32 is undefined. High 1 and low 2 give
  // 0x100000002.
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.createdNs = internal::UnixNs(info.ftCreationTime);
  id.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return id;
}

base::Result<FileVersion> VersionOf(NativeFile fd) {
  ZARN_ASSIGN_OR_RETURN(FileIdentity id, IdentityOf(fd));
  BY_HANDLE_FILE_INFORMATION info{};
  // The change time comes from here; the other structure has only creation, access and write
  // times.
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(fd, &info) ||
      !::GetFileInformationByHandleEx(fd, FileBasicInfo, &basic, sizeof basic)) {
    return internal::LastFailure("无法读取文件信息");
  }
  FileVersion v;
  v.id = id;
  v.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  FILETIME changed{};
  // ChangeTime is one 64-bit count, while UnixNs is given a FILETIME of two 32-bit halves.
  changed.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart & 0xFFFFFFFF);
  changed.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(basic.ChangeTime.QuadPart) >> 32);
  v.changedNs = internal::UnixNs(changed);
  return v;
}

int64_t FileClockNs() {
  // NTFS stamps file times from the system time.
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return internal::UnixNs(now);
}

base::Result<FileIdentity> FolderIdentity(std::string_view path) {
  if (!path::IsAbs(path) || path.find('\0') != std::string_view::npos) {
    return OsFailure("路径无效", ERROR_INVALID_NAME);
  }
  // No access asked: a folder the user may enter but not list still has an
  // identity. The reparse point itself is opened, and refused.
  Fd fd = internal::Own(::CreateFileW(internal::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
  if (!fd) return internal::LastFailure("无法打开文件夹");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(fd.get(), &info)) return internal::LastFailure("无法读取文件信息");
  // A junction or folder link carries the directory attribute too, so the folder test below would
  // let it through.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return OsFailure("是链接", internal::kErrorReparseRefused);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return OsFailure("不是文件夹", ERROR_DIRECTORY);
  return IdentityOf(fd.get());
}

}  // namespace zarn::sys
