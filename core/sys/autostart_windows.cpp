/*
 * Turns login start on or off through a value in the current user's Run key. SetAutoStart opens
 * the key first, then either deletes the value or stores the quoted path of the running program
 * with --background. It builds that command in wide characters itself, without AutoStartExec, and
 * AutoStartPath is empty because no file is involved.
 */
#include <windows.h>

#include <string>

#include "core/sys/autostart.h"

namespace zarn::sys {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValue[] = L"ZarnOstrel";

base::Error regFailure(const char* what, LONG code) {
  return base::Error(std::string(what) + "（" + std::to_string(code) + "）");
}

}  // namespace

std::string AutoStartPath() { return std::string(); }
std::string AutoStartExec(std::string_view exe) { return "\"" + std::string(exe) + "\" --background"; }

base::Status SetAutoStart(bool on) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return regFailure("RegCreateKeyEx", rc);
  if (!on) {
    rc = RegDeleteValueW(key, kValue);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return regFailure("RegDeleteValue", rc);
    return base::Ok();
  }
  std::wstring exe(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  // A path that does not fit is cut and the buffer size returned, so n equal to the size counts as
  // failure.
  if (n == 0 || n >= exe.size()) {
    RegCloseKey(key);
    return regFailure("GetModuleFileName", static_cast<LONG>(GetLastError()));
  }
  exe.resize(n);
  std::wstring value = L"\"" + exe + L"\" --background";
  // The size is in bytes and includes the terminating null, as REG_SZ data requires.
  rc = RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return regFailure("RegSetValueEx", rc);
  return base::Ok();
}

}  // namespace zarn::sys
