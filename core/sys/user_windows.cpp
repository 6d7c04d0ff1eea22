#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/internal/wide_windows.h"
#include "core/sys/user.h"

namespace zarn::sys {
namespace {

base::Error Unknown(std::string_view what, DWORD code) {
  return base::Wrap(kErrUserUnknown, OsFailure(what, static_cast<int>(code)));
}

}  // namespace

base::Result<std::string> UserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Unknown("OpenProcessToken", ::GetLastError());
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(token);
    return Unknown("GetTokenInformation", err);
  }
  ::CloseHandle(token);
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return Unknown("ConvertSidToStringSidW", ::GetLastError());
  }
  std::string sid = internal::Narrow(text);
  ::LocalFree(text);
  return sid;
}

base::Result<std::string> UserConfigDir() {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr) || path == nullptr) {
    if (path != nullptr) ::CoTaskMemFree(path);
    return Unknown("SHGetKnownFolderPath", static_cast<DWORD>(hr));
  }
  std::string out = internal::Narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

base::Result<std::string> ExecutablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return Unknown("GetModuleFileNameW", ::GetLastError());
  buf.resize(n);
  return internal::Narrow(buf);
}

}  // namespace zarn::sys
