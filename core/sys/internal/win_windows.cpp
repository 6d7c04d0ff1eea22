/*
 * Conversions measure with a first call and fill with a second. Text helpers report failure as an
 * empty string, so a caller cannot tell it from an empty result.
 */
#include "core/sys/internal/win.h"

#include <sddl.h>

#include <vector>

namespace zarn::sys::internal {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

int64_t UnixNs(const FILETIME& ft) {
  constexpr int64_t kEpochDiff = 116444736000000000;  // 1601 to 1970 in 100 ns
  // The low half is unsigned, so its top bit does not spread into the high half.
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // One step after the 1970 epoch gives 100; earlier times come out negative.
  return (t - kEpochDiff) * 100;
}

std::string TokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The first call is expected to fail and only reports the size needed, so the size is tested
  // rather than the return value.
  if (size == 0) return "";
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return "";
  // User.Sid points into buf, which must therefore live until the SID has been converted.
  const TOKEN_USER* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return "";
  // Copied before LocalFree, since the system allocated the text.
  std::string out = Utf8(text);
  ::LocalFree(text);
  return out;
}

}  // namespace zarn::sys::internal
