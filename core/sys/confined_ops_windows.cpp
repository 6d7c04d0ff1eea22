/*
 * Names are resolved by the NT calls relative to the folder handle, which OpenBelow wraps, so no
 * full path is ever built here. Linking and removal are passed on to ConfinedDir; creation,
 * renaming, listing and flushing are done in place. Renaming opens the source first and then
 * changes its name through that handle. Win32 codes are reported throughout, with NTSTATUS values
 * converted on the way.
 */
#include "core/sys/internal/win.h"

#include <winternl.h>

#include <algorithm>
#include <vector>

#include "core/sys/confined_ops.h"
#include "core/sys/internal/confined_windows.h"

namespace zarn::sys {
namespace {

using internal::OpenBelow;
using internal::PlainElement;
using internal::Wide;

base::Status BadName() { return OsFailure("名称无效", ERROR_INVALID_NAME); }

// NT calls return their status instead of setting the last error; converting it lets KindOf
// classify the failure like any other.
base::Error NtFailure(std::string_view what, NTSTATUS st) {
  return OsFailure(what, static_cast<int>(::RtlNtStatusToDosError(st)));
}

}  // namespace

base::Result<Fd> CreateExclusive(const ConfinedDir& dir, std::string_view name, Access access, FileMode mode) {
  if (!PlainElement(name)) return BadName().error();
  internal::OwnerOnlyFile owner;
  // A mode without group or other bits gets the owner-only descriptor: 0600 & 077 is 0. With 0644
  // the result is 044, sd stays null and the file gets its default security. The owner object must
  // outlive the OpenBelow call, which reads sd.
  if ((mode & 077) == 0 && !owner.Make()) return internal::LastFailure("无法设置文件权限");
  const ACCESS_MASK want = access == Access::kReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
  Fd fd;
  // FILE_CREATE fails when anything, a reparse point included, has the name.
  if (DWORD err = OpenBelow(dir.fd(), name, want, FILE_NON_DIRECTORY_FILE, fd, FILE_CREATE, owner.sd)) {
    return OsFailure("无法创建文件", static_cast<int>(err));
  }
  return fd;
}

base::Status LinkName(const ConfinedDir& dir, std::string_view from, std::string_view to) {
  return dir.Link(from, to);
}

base::Status RenameName(const ConfinedDir& dir, std::string_view from, std::string_view to) {
  if (!PlainElement(from) || !PlainElement(to)) return BadName();
  Fd source;
  // Renaming through a handle needs DELETE access on the source; a link named `from` is opened,
  // and so renamed, itself.
  if (DWORD err = OpenBelow(dir.fd(), from, DELETE, FILE_NON_DIRECTORY_FILE, source)) {
    return OsFailure("无法重命名文件", static_cast<int>(err));
  }
  // The new name is resolved below the same folder handle.
  std::wstring w = Wide(to);
  // The structure ends in a variable-length name, so the buffer holds both in one block.
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFORMATION) + w.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = dir.fd();
  // Counted in bytes, without a terminator: "x.json" is 6 characters and gives 12.
  info->FileNameLength = static_cast<ULONG>(w.size() * sizeof(wchar_t));
  std::copy(w.begin(), w.end(), info->FileName);
  IO_STATUS_BLOCK io{};
  NTSTATUS st = ::NtSetInformationFile(source.get(), &io, info, static_cast<ULONG>(buf.size()),
                                       FileRenameInformation);
  if (st < 0) return NtFailure("无法重命名文件", st);
  return base::Ok();
}

base::Status RemoveName(const ConfinedDir& dir, std::string_view name) { return dir.Remove(name); }

base::Result<std::vector<std::string>> ListNames(const ConfinedDir& dir) {
  std::vector<std::string> names;
  std::vector<unsigned char> buf(64 * 1024);
  // The first call restarts the scan: the handle keeps its place between calls.
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir.fd(), cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      DWORD err = ::GetLastError();
      // The one normal way out of the loop; another code discards the names gathered so far.
      if (err == ERROR_NO_MORE_FILES) break;
      return OsFailure("无法读取文件夹", static_cast<int>(err));
    }
    cls = FileIdBothDirectoryInfo;
    size_t at = 0;
    for (;;) {
      auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf.data() + at);
      // The name has no terminator and its length is in bytes, hence the division.
      std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") names.push_back(internal::Utf8(n));
      // Offsets are relative to the current record, and 0 marks the last one in this buffer, after
      // which the next batch is fetched.
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  return names;
}

base::Status SyncDir(const ConfinedDir& dir) {
  Fd self;
  // The folder itself, reopened for writing: FlushFileBuffers needs that.
  if (DWORD err = OpenBelow(dir.fd(), "", GENERIC_WRITE, FILE_DIRECTORY_FILE, self)) {
    return OsFailure("无法写入磁盘", static_cast<int>(err));
  }
  if (!::FlushFileBuffers(self.get())) return internal::LastFailure("无法写入磁盘");
  return base::Ok();
}

}  // namespace zarn::sys
