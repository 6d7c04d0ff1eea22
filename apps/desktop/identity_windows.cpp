#include <windows.h>

#include "apps/desktop/identity.h"
#include "core/sys/internal/win.h"

namespace zarn::desktop {

// Windows folds case in paths: "C:\Data" and "c:\data" are one data directory.
std::string instanceDirKey(std::string_view dir) {
  std::wstring w = sys::internal::Wide(dir);
  if (!w.empty()) ::CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
  return sys::internal::Utf8(w);
}

}  // namespace zarn::desktop
