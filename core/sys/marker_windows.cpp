#include <windows.h>

#include "core/sys/fd.h"
#include "core/sys/internal/win.h"
#include "core/sys/marker.h"

namespace zarn::sys {
namespace {

std::wstring EventName(std::string_view name) { return L"Global\\" + internal::Wide(name); }

}  // namespace

base::Result<std::unique_ptr<Marker>> Marker::Hold(std::string_view name) {
  // Manual reset, not signalled; only its existence is used. ERROR_ALREADY_EXISTS
  // (another holder) still gives a handle and counts as success.
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, EventName(name).c_str());
  if (h == nullptr) return OsFailure("CreateEventW", static_cast<int>(::GetLastError()));
  return std::unique_ptr<Marker>(new Marker(reinterpret_cast<intptr_t>(h)));
}

Marker::~Marker() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

bool MarkerHeld(std::string_view name) {
  HANDLE h = ::OpenEventW(SYNCHRONIZE, FALSE, EventName(name).c_str());
  if (h != nullptr) {
    ::CloseHandle(h);
    return true;
  }
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace zarn::sys
