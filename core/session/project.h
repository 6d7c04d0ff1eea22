// Project folders: when two folders are one project, and whether a folder
// can serve as one, on this machine's rules (Linux: an absolute path whose
// every element from "/" is an existing folder and no link).
//
//   if (!sameProject(t.cwd, cwd)) return errNotInProject;
//   if (!projectReady(cwd)) t.reason = errProjectUnavailable.text;
//   bool ok = insideProject(cwd, "src/new-file.txt");   // a missing tail is fine
//
// Thread-safe; the checks read the file system and never follow a link.
// No errors: a folder that cannot be examined is not ready.
#pragma once

#include <string_view>

namespace zarn::session {

// Both non-empty with equal project folder keys.
bool sameProject(std::string_view a, std::string_view b);

// The folder in native form is absolute and every element from "/" down
// exists, is a folder and is not a link.
bool projectReady(std::string_view folder);

// The target lies inside the ready project folder (the folder itself
// counts) and is reached through no link. An absolute target is taken in
// native form; a relative one must be lexically local and is joined to the
// folder. The walk below the folder ends with success at the first element
// that does not exist yet.
bool insideProject(std::string_view project, std::string_view target);

}  // namespace zarn::session
