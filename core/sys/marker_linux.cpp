#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/sys/fd.h"
#include "core/sys/marker.h"
#include "core/sys/runtime_dir.h"

namespace zarn::sys {
namespace {

// A prober holds the lock exclusively for a moment; a holder waits that out.
constexpr auto kHoldPatience = std::chrono::seconds(2);

base::Result<std::string> MarkerPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return OsFailure("标记名称无效", EINVAL);
  }
  ZARN_ASSIGN_OR_RETURN(std::string dir, RuntimeDir());
  return dir + "/" + std::string(name) + ".marker";
}

}  // namespace

base::Result<std::unique_ptr<Marker>> Marker::Hold(std::string_view name) {
  ZARN_ASSIGN_OR_RETURN(std::string path, MarkerPath(name));
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return OsFailure("open " + path, errno);
  auto until = std::chrono::steady_clock::now() + kHoldPatience;
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return OsFailure("flock " + path, errno);
    if (std::chrono::steady_clock::now() >= until) return OsFailure("flock " + path, EWOULDBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The file is never removed: unlinking a lock file lets two holders end
  // up with two different files.
  return std::unique_ptr<Marker>(new Marker(fd.release()));
}

Marker::~Marker() { ::close(static_cast<int>(handle_)); }

bool MarkerHeld(std::string_view name) {
  auto path = MarkerPath(name);
  if (!path.ok()) return true;
  Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errno != ENOENT;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;  // closing releases it
  return true;
}

}  // namespace zarn::sys
