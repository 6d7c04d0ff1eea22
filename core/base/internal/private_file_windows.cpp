/*
 * Creates an empty file with its access list already in place, by turning the UTF-8 path into
 * UTF-16 and a descriptor string into security attributes for CreateFileW.
 */
#include <windows.h>
#include <sddl.h>

#include "core/base/internal/private_file.h"

namespace zarn::base::internal {

Created CreatePrivateFile(const std::string& path, std::string& why) {
  // The first call only measures. The length is passed explicitly, so n counts no terminator; the
  // wstring supplies its own.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr)) {
    why = "Windows 错误 " + std::to_string(::GetLastError());
    return Created::kFailed;
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Read before LocalFree, which could overwrite the thread's last error.
  DWORD err = ::GetLastError();
  ::LocalFree(sd);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return Created::kCreated;
  }
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return Created::kExisted;
  why = "Windows 错误 " + std::to_string(err);
  return Created::kFailed;
}

}  // namespace zarn::base::internal
