/*
 * Extracts total and available memory from lines of key, number and unit, converting kB to bytes,
 * and fails unless both are found.
 */
#include <sstream>

#include "core/sys/power.h"

namespace zarn::sys {

base::Result<MemoryState> ParseMemInfo(std::string_view text) {
  MemoryState m;
  bool total = false, available = false;
  std::istringstream in{std::string(text)};
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    // Drops the unit and line end, so the next key starts a fresh line.
    std::getline(in, unit);
    if (key == "MemTotal:") {
      m.totalBytes = kb * 1024;
      total = true;
    } else if (key == "MemAvailable:") {
      m.availableBytes = kb * 1024;
      available = true;
    }
  }
  if (!total || !available) return base::Error("memory state unavailable");
  return m;
}

}  // namespace zarn::sys
