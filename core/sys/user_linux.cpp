#include <unistd.h>

#include "core/sys/files.h"
#include "core/sys/path.h"
#include "core/sys/user.h"

namespace zarn::sys {

std::string CurrentUserId() { return std::to_string(::getuid()); }

base::Result<std::string> UserConfigDir() {
  std::optional<std::string> xdg = GetEnv("XDG_CONFIG_HOME");
  if (xdg && path::IsAbs(*xdg)) return path::Clean(*xdg);
  std::string home = HomeDir();
  if (home.empty()) return base::Error(kErrNoUserFolder);
  return path::Join(home, ".config");
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

}  // namespace zarn::sys
