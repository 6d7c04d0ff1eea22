/*
 * Gives the agent short forms for JSON lookups, project search, folder checks and per-user system
 * services. Apart from root, project and set, the functions only pass their arguments on.
 */
#include "core/agent/helpers.h"

#include "core/agent/errors.h"
#include "core/base/json.h"
#include "core/sys/autostart.h"
#include "core/sys/link_stat.h"
#include "core/sys/path.h"
#include "core/sys/protect.h"

namespace zarn::agent {

std::string str(const boost::json::object& m, std::string_view key) { return base::json::str(&m, key); }

bool flag(const boost::json::object& m, std::string_view key) { return base::json::flag(&m, key); }

void set(const boost::json::object& m, std::string_view key, bool& field) {
  const boost::json::value* v = base::json::Find(&m, key);
  if (v != nullptr && v->is_bool()) field = v->get_bool();
}

int project(const State& st, std::string_view cwd) {
  for (size_t i = 0; i < st.Projects.size(); ++i) {
    if (st.Projects[i].Cwd == cwd) return static_cast<int>(i);
  }
  return -1;
}

base::Result<std::string> root(std::string_view path) {
  // Relative paths and those starting with two backslashes, the form of Windows network shares,
  // are refused before the disk is touched.
  if (!sys::path::IsAbs(path) || path.substr(0, 2) == "\\\\") return errNotLocalFolder;
  // System calls that take C strings would stop at an embedded NUL and open a different path.
  if (path.find('\0') != std::string_view::npos) return errNotLocalFolder;
  std::string clean = sys::path::Clean(path);
  auto real = sys::ResolveLinks(clean);
  if (!real.ok()) return errFolderUnavailable;
  // Links are already resolved, so this look does not follow them again; a file or a missing entry
  // fails.
  auto st = sys::InspectNoFollow(*real);
  if (!st.ok() || !*st || (*st)->kind != sys::LinkStat::Kind::kDirectory) return errProjectUnavailable;
  return *real;
}

base::Result<std::string> crypt(std::string_view data, bool protect) {
  return protect ? sys::Protect(data) : sys::Unprotect(data);
}

base::Status setAutoStart(bool on) { return sys::SetAutoStart(on); }

}  // namespace zarn::agent
