/*
 * Answers from the process's real uid, its environment and /proc. Nothing is cached, so a changed
 * environment shows at the next call.
 */
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "core/sys/fd.h"
#include "core/sys/files.h"
#include "core/sys/path.h"
#include "core/sys/user.h"

namespace zarn::sys {
namespace {

base::Error Unknown(std::string_view what, int code) {
  return base::Wrap(kErrUserUnknown, OsFailure(what, code));
}

}  // namespace

base::Result<std::string> UserSid() { return std::to_string(::getuid()); }

base::Result<std::string> UserConfigDir() {
  std::optional<std::string> xdg = GetEnv("XDG_CONFIG_HOME");
  // A relative value is ignored, and the home folder is used instead.
  if (xdg && path::IsAbs(*xdg)) return path::Clean(*xdg);
  std::string home = HomeDir();
  if (home.empty()) return Unknown("HOME", ENOENT);
  return path::Join(home, ".config");
}

base::Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Unknown("readlink /proc/self/exe", errno);
  // readlink cuts a long path without an error and adds no terminator, so a full buffer is treated
  // as a cut path.
  if (static_cast<size_t>(n) >= buf.size()) return Unknown("readlink /proc/self/exe", ENAMETOOLONG);
  buf.resize(static_cast<size_t>(n));
  // The file was replaced or removed while we run: the path no longer names us.
  if (buf.size() > 10 && buf.compare(buf.size() - 10, 10, " (deleted)") == 0) {
    return Unknown("/proc/self/exe", ENOENT);
  }
  return buf;
}

}  // namespace zarn::sys
