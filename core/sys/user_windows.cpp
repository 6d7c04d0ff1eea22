/*
 * Asks Windows for the user's SID, the roaming folder and the executable's path, and returns them
 * as std::string. Each failure is wrapped in kErrUserUnknown together with the system's code.
 */
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "core/sys/fd.h"
#include "core/sys/internal/win.h"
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
  // Closes the token on every return below.
  Fd owned(token);
  std::string sid = internal::TokenUserSid(token);
  if (sid.empty()) return Unknown("GetTokenInformation", ::GetLastError());
  return sid;
}

base::Result<std::string> UserConfigDir() {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr) || path == nullptr) {
    // The shell's buffer belongs to the caller even when the call fails, so both ways out free it.
    if (path != nullptr) ::CoTaskMemFree(path);
    return Unknown("SHGetKnownFolderPath", static_cast<DWORD>(hr));
  }
  std::string out = internal::Utf8(path);
  ::CoTaskMemFree(path);
  return out;
}

base::Result<std::string> ExecutablePath() {
  // Room for the longest path Windows allows, about 32,767 characters, so no retry loop is needed.
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result equal to the buffer size means that the path was cut.
  if (n == 0 || n >= buf.size()) return Unknown("GetModuleFileNameW", ::GetLastError());
  buf.resize(n);
  return internal::Utf8(buf);
}

}  // namespace zarn::sys
