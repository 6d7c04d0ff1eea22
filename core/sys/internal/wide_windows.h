// UTF-8 <-> UTF-16 for the Windows system calls. Internal to core/sys.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace zarn::sys::internal {

// The explicit size keeps the terminator out of n. Empty input returns early because the call
// fails for a length of 0. Malformed bytes do not fail; they become U+FFFD.
inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Works as Widen does in reverse: the first call measures, the second fills, and an unpaired
// surrogate becomes U+FFFD.
inline std::string Narrow(std::wstring_view s) {
  if (s.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace zarn::sys::internal
