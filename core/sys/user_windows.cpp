#include "core/sys/internal/win.h"

#include <shlobj.h>

#include "core/sys/fd.h"
#include "core/sys/user.h"

namespace zarn::sys {

std::string CurrentUserId() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  Fd owned(token);
  return internal::TokenUserSid(token);
}

base::Result<std::string> UserConfigDir() {
  PWSTR folder = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  std::string out = SUCCEEDED(hr) ? internal::Utf8(folder) : std::string();
  ::CoTaskMemFree(folder);
  if (out.empty()) return base::Error(kErrNoUserFolder);
  return out;
}

std::string HostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return std::string();
  std::wstring name(n, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) return std::string();
  name.resize(n);
  return internal::Utf8(name);
}

}  // namespace zarn::sys
