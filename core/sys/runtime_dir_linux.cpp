/*
 * Picks the folder's path, creates it if missing, then opens it and checks owner and mode through
 * the descriptor. Working on the descriptor means that the folder checked is also the one whose
 * mode is changed, even if the name is swapped meanwhile.
 */
#include "core/sys/runtime_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sys/fd.h"
#include "core/sys/files.h"

namespace zarn::sys {
namespace {

base::Error Unsafe(std::string_view what, int code) { return base::Wrap(kErrRuntimeDirUnsafe, OsFailure(what, code)); }

}  // namespace

base::Result<std::string> RuntimeDir() {
  std::string dir;
  std::optional<std::string> xdg = GetEnv("XDG_RUNTIME_DIR");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    dir = *xdg + "/zarn";
    // The session's own folder may be missing in a test or a bare login.
    if (auto st = MakeDirs(*xdg, 0700); !st.ok()) return base::Wrap(kErrRuntimeDirUnsafe, st.error());
  } else {
    dir = "/tmp/zarn-" + std::to_string(::getuid());
  }
  // An existing entry is accepted here and judged below; O_NOFOLLOW and O_DIRECTORY refuse a link
  // or a plain file.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Unsafe("mkdir " + dir, errno);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Unsafe("open " + dir, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unsafe("fstat " + dir, errno);
  if (st.st_uid != ::getuid()) return Unsafe(dir, EPERM);
  // The mask includes the set-id and sticky bits, so 01700 is reset as well as 0755.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return Unsafe("chmod " + dir, errno);
  return dir;
}

}  // namespace zarn::sys
