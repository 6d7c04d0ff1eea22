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

base::Result<MemoryState> ParseMemInfo(std::string_view text) {
  MemoryState m;
  bool total = false, available = false;
  std::istringstream in{std::string(text)};
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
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
