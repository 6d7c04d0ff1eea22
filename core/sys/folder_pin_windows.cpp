/*
 * Converts and normalises the path, opens it with links followed, and compares the path Windows
 * reports for the handle with the one asked for. Attributes, index and creation time come from
 * that same handle, so the check and the text describe one folder. The handle is closed before the
 * results are judged, which leaves a single close for success and failure.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "core/sys/folder_pin.h"

namespace zarn::sys {
namespace {

constexpr DWORD kFinalPathUnits = 32768;

// Strict conversion: malformed UTF-8 gives an empty string, which absolute() then rejects.
std::wstring wide(std::string_view s) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Stops at three characters so that "C:\" keeps its root backslash; "C:/work/app/" becomes
// "C:\work\app". Inner "." and ".." elements stay, so such a path fails the later comparison.
std::wstring cleaned(std::wstring p) {
  for (auto& ch : p) {
    if (ch == L'/') ch = L'\\';
  }
  while (p.size() > 3 && p.back() == L'\\') p.pop_back();
  return p;
}

bool absolute(const std::wstring& p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
         p[2] == L'\\';
}

}  // namespace

base::Result<std::string> FolderPinText(std::string_view path) {
  std::wstring given = cleaned(wide(path));
  if (!absolute(given) || given.rfind(L"\\\\", 0) == 0) return kErrFolderPin;
  std::wstring volume = given.substr(0, 3);
  if (GetDriveTypeW(volume.c_str()) == DRIVE_REMOTE) return kErrFolderPin;
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = CreateFileW(given.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kErrFolderPin;
  BY_HANDLE_FILE_INFORMATION info{};
  std::wstring final(kFinalPathUnits, L'\0');
  DWORD n = 0;
  bool ok = GetFileInformationByHandle(h, &info) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (ok) {
    n = GetFinalPathNameByHandleW(h, final.data(), kFinalPathUnits, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // With a buffer that is too small the call returns the size it needs, so a count at or above
    // the limit is a failure too.
    ok = n != 0 && n < kFinalPathUnits;
  }
  CloseHandle(h);
  if (!ok) return kErrFolderPin;
  final.resize(n);
  // "\\?\C:\work" becomes "C:\work", the form the given path has.
  if (final.rfind(L"\\\\?\\", 0) == 0) final.erase(0, 4);
  final = cleaned(final);
  // Reached through a junction, a link or a substituted drive otherwise.
  if (CompareStringOrdinal(final.c_str(), static_cast<int>(final.size()), given.c_str(),
                           static_cast<int>(given.size()), TRUE) != CSTR_EQUAL) {
    return kErrFolderPin;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%lx:%lx:%lx:%lx:%lx", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                info.nFileIndexLow, info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime);
  return std::string(buf);
}

}  // namespace zarn::sys
