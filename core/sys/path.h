// Path rules of the platform we run on, chosen at build time. On Linux:
// POSIX paths, compared byte for byte and never case-folded.
//
//   if (!sys::path::IsAbs(cwd)) return errNotProject;
//   std::string key = sys::path::PathKey(cwd);   // "/work/app/" -> "/work/app"
//   std::string file = sys::path::Join(dir, "state.json");
//
// Pure functions; thread-safe. The Windows rules live in
// path_windows_rules.h and are tested on every platform.
#pragma once

#include <string>
#include <string_view>

namespace zarn::sys::path {

// Linux: begins with "/".
bool IsAbs(std::string_view p);
// The shortest lexically equal path (like Go's path.Clean); "" gives ".".
std::string Clean(std::string_view p);
// A project folder as the system compares it: "" stays "", else Clean(p).
std::string NativeProject(std::string_view p);
// The project folder key: NativeProject(p). Bytes, never lower-cased.
std::string PathKey(std::string_view p);
// a and b joined by one separator and cleaned; empty parts are skipped, and
// two empty parts give "".
std::string Join(std::string_view a, std::string_view b);
// The last element ("" gives ".", "/" gives "/"), trailing separators ignored.
std::string Base(std::string_view p);
// All but the last element, cleaned ("a" gives ".", "/a" gives "/").
std::string Dir(std::string_view p);

}  // namespace zarn::sys::path
