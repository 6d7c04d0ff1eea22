// Whether the tests run under wine, which does some calls only in part.
#pragma once

#include <windows.h>

namespace zarn::sys::internal {

inline bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace zarn::sys::internal
