#include "core/session/project.h"

#include <algorithm>
#include <string>

#include "core/sys/confined.h"
#include "core/sys/path.h"

namespace zarn::session {
namespace {

// Go's IsLocal on Unix: not empty, not rooted, and not climbing out.
bool lexicallyLocal(std::string_view p) {
  if (p.empty() || p.find('\0') != std::string_view::npos || sys::path::IsAbs(p)) return false;
  std::string clean = sys::path::Clean(p);
  return clean != ".." && clean.rfind("../", 0) != 0;
}

size_t elementCount(std::string_view absClean) {
  return absClean == "/" ? 0 : static_cast<size_t>(std::count(absClean.begin(), absClean.end(), '/'));
}

}  // namespace

bool sameProject(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && sys::path::PathKey(a) == sys::path::PathKey(b);
}

bool projectReady(std::string_view folder) {
  std::string native = sys::path::NativeProject(folder);
  if (!sys::path::IsAbs(native)) return false;
  sys::Walk w = sys::WalkWithoutLinks(native);
  return w.stop == sys::Walk::Stop::kEnd && w.lastIsFolder;
}

bool insideProject(std::string_view project, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos || !projectReady(project)) return false;
  const std::string root = sys::path::NativeProject(project);
  std::string full;
  if (sys::path::IsAbs(target)) {
    full = sys::path::NativeProject(target);
  } else {
    if (!lexicallyLocal(target)) return false;
    full = sys::path::Join(root, target);
  }
  // Bytes, never folded case: "/work/App" is not inside "/work/app".
  if (full != root) {
    std::string prefix = root == "/" ? root : root + "/";
    if (full.compare(0, prefix.size(), prefix) != 0) return false;
  }
  sys::Walk w = sys::WalkWithoutLinks(full);
  if (w.stop == sys::Walk::Stop::kEnd) return true;
  // Not there yet: fine, as long as what is missing lies below the folder.
  return w.stop == sys::Walk::Stop::kMissing && w.found >= elementCount(root);
}

}  // namespace zarn::session
