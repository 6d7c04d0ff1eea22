#include <dirent.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "core/sys/path.h"
#include "core/sys/power.h"

namespace zarn::sys {
namespace {

std::string firstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool OnMainsIn(const std::string& supplies) {
  std::unique_ptr<DIR, decltype(&::closedir)> dir(::opendir(supplies.c_str()), &::closedir);
  if (!dir) return true;  // no supply class at all: a desktop on the mains
  bool anySupply = false;
  bool battery = false;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string base = path::Join(supplies, name);
    std::string type = firstLine(path::Join(base, "type"));
    if (type.empty()) continue;
    anySupply = true;
    if (type == "Battery") {
      // A peripheral's battery (a mouse's) says nothing about the PC.
      if (firstLine(path::Join(base, "scope")) == "Device") continue;
      battery = true;
    } else if (firstLine(path::Join(base, "online")) == "1") {
      return true;  // Mains, USB or another adapter supplying power
    }
  }
  // Supplies without any battery of the PC's own: it runs on mains.
  return !anySupply || !battery;
}

bool OnMainsPower() { return OnMainsIn("/sys/class/power_supply"); }

base::Result<MemoryState> MemoryNow() {
  std::ifstream in("/proc/meminfo");
  if (!in) return base::Error("memory state unavailable");
  std::stringstream text;
  text << in.rdbuf();
  return ParseMemInfo(text.str());
}

}  // namespace zarn::sys
