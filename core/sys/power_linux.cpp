#include <fstream>
#include <sstream>

#include "core/sys/power.h"

namespace zarn::sys {

bool OnMainsPower() { return OnMainsIn("/sys/class/power_supply"); }

base::Result<MemoryState> MemoryNow() {
  std::ifstream in("/proc/meminfo");
  if (!in) return base::Error("memory state unavailable");
  std::stringstream text;
  text << in.rdbuf();
  return ParseMemInfo(text.str());
}

}  // namespace zarn::sys
