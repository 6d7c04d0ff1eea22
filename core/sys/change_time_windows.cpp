/*
 * Reads an entry's change time through a handle opened on the entry itself, after turning the
 * UTF-8 path into UTF-16.
 */
#include <windows.h>

#include <string>

#include "core/sys/change_time.h"

namespace zarn::sys {
namespace {

// The first call measures and the second fills. Malformed UTF-8 yields an empty string just as
// empty input does, and ChangeTime refuses both as an invalid name.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), n);
  return out;
}

base::Error Failure(DWORD code) {
  return base::Error("无法读取文件信息（Windows 错误 " + std::to_string(code) + "）");
}

}  // namespace

base::Result<int64_t> ChangeTime(std::string_view path) {
  std::wstring wide = Widen(path);
  // An embedded NUL would end the path early and make CreateFileW open a different entry.
  if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return Failure(ERROR_INVALID_NAME);
  // Only attributes are read; sharing everything never disturbs another
  // writer, and the reparse point itself is opened, not what it names.
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failure(::GetLastError());
  FILE_BASIC_INFO info{};
  BOOL ok = ::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info);
  // Saved before CloseHandle, which may overwrite the last error.
  DWORD err = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return Failure(err);
  // The value already counts 100 ns ticks from 1601, so it needs no shift.
  return static_cast<int64_t>(info.ChangeTime.QuadPart);
}

}  // namespace zarn::sys
