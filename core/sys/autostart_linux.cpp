/*
 * Turns login start on or off by writing or removing a desktop entry in the user's autostart
 * folder. SetAutoStart asks AutoStartPath for the file, reads the running program's own path, and
 * puts it through AutoStartExec into the entry text. The text goes to a temporary file beside the
 * target and is renamed over it, so a reader finds either the old entry or the complete new one.
 */
#include <fcntl.h>
#include <unistd.h>

#include "core/base/random.h"
#include "core/sys/autostart.h"
#include "core/sys/fd.h"
#include "core/sys/files.h"
#include "core/sys/path.h"

namespace zarn::sys {
namespace {

constexpr char kEntryName[] = "zarn-ostrel.desktop";

base::Result<std::string> runningExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return OsFailure("readlink /proc/self/exe", errno);
  // readlink cuts a long target without an error, so a full buffer is taken as cut; the longest
  // path accepted is 4095 bytes.
  if (static_cast<size_t>(n) >= buf.size()) return OsFailure("readlink /proc/self/exe", ENAMETOOLONG);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::string AutoStartPath() {
  auto xdg = GetEnv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored and the home folder is used instead.
  if (xdg && path::IsAbs(*xdg)) {
    base = *xdg;
  } else if (std::string home = HomeDir(); !home.empty()) {
    base = path::Join(home, ".config");
  } else {
    return std::string();
  }
  return path::Join(base, std::string("autostart/") + kEntryName);
}

// Quoting of the Exec key: the argument in double quotes with `"`, "`",
// "$" and "\" escaped, then the string escape of every backslash, and "%"
// doubled so that no field code is seen.
std::string AutoStartExec(std::string_view exe) {
  // The second pass must follow the first because it doubles the backslashes added there: a$b
  // becomes a\$b and then a\\$b, and one literal backslash ends up as four.
  std::string quoted = "\"";
  for (char ch : exe) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  quoted += '"';
  std::string out;
  for (char ch : quoted) {
    if (ch == '\\') out += '\\';
    out += ch;
  }
  return out + " --background";
}

base::Status SetAutoStart(bool on) {
  std::string file = AutoStartPath();
  if (file.empty()) return OsFailure("autostart folder", ENOENT);
  if (!on) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return OsFailure("unlink autostart entry", errno);
    return base::Ok();
  }
  ZARN_ASSIGN_OR_RETURN(std::string exe, runningExecutable());
  for (char ch : exe) {
    // A line break would end the key early and add lines of its own.
    if (ch == '\n' || ch == '\r') return OsFailure("autostart entry", EINVAL);
  }
  ZARN_RETURN_IF_ERROR(MakeDirs(path::Dir(file), 0700));
  std::string entry = "[Desktop Entry]\nType=Application\nName=Zarn\nExec=" + AutoStartExec(exe) +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // Placed in the same folder so that the rename stays within one file system.
  std::string tmp = file + ".new-" + base::RandomId26();
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return OsFailure("create autostart entry", errno);
  base::Status st = WriteAll(out.get(), entry);
  // Synced before the rename, so that a crash does not leave the final name on data that never
  // reached the disk.
  if (st.ok() && ::fsync(out.get()) != 0) st = OsFailure("fsync autostart entry", errno);
  out.reset();
  if (st.ok() && ::rename(tmp.c_str(), file.c_str()) != 0) st = OsFailure("rename autostart entry", errno);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

}  // namespace zarn::sys
