// Power and memory state of the PC, for keep-awake and the window's
// memory target.
//
//   bool mains = sys::OnMainsPower();        // false on battery or when unknown
//   auto mem = sys::MemoryNow();             // totals in bytes
//
// Linux: /sys/class/power_supply (no supply at all = mains, as a desktop
// has) and /proc/meminfo. Windows: GetSystemPowerStatus (ACLineStatus 1)
// and GlobalMemoryStatusEx.
//
// Thread-safe (reads of the OS state). MemoryNow fails when the figures
// cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::sys {

struct MemoryState {
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
};

bool OnMainsPower();
base::Result<MemoryState> MemoryNow();

// The text of /proc/meminfo.
base::Result<MemoryState> ParseMemInfo(std::string_view text);
#ifdef __linux__
// The Linux rule on a folder laid out as /sys/class/power_supply.
bool OnMainsIn(const std::string& supplies);
#endif

}  // namespace zarn::sys
