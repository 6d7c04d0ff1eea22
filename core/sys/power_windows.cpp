#include <windows.h>

#include "core/sys/power.h"

namespace zarn::sys {

bool OnMainsPower() {
  SYSTEM_POWER_STATUS s{};
  // Offline (0), unknown (255) and a failed call all count as battery.
  return GetSystemPowerStatus(&s) != 0 && s.ACLineStatus == 1;
}

base::Result<MemoryState> MemoryNow() {
  MEMORYSTATUSEX s{};
  s.dwLength = sizeof s;
  if (!GlobalMemoryStatusEx(&s)) return base::Error("memory state unavailable");
  return MemoryState{s.ullTotalPhys, s.ullAvailPhys};
}

}  // namespace zarn::sys
