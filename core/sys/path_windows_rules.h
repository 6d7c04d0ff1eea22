// Windows path rules as pure functions, built and tested on every platform:
// volume names, lexical cleaning (like Go's path/filepath on Windows), the
// project folder key, and the lexical checks on a chosen codex.exe.
//
//   winpath::PathKey(R"(\\?\C:\Work\App\)") == winpath::PathKey(R"(c:\work\app)")
//   if (winpath::CheckChosenCodexPath(p) == winpath::ChosenPathCheck::kRefused) ...
//   for (const std::string& step : winpath::WalkedPrefixes(p)) ...  // C:\A, C:\A\B, ...
//
// Separators are '\' and '/'; results use '\'. Thread-safe; no errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::sys::winpath {

// A drive letter, colon and separator; a UNC path \\server\share...; or a
// device path \\?\... or \\.\...
bool IsAbs(std::string_view p);
// The leading volume name: "C:", \\server\share, \\?\C:, \\.\UNC\host\share, ...
std::string VolumeName(std::string_view p);
// The shortest lexically equal path; separators become '\'. "" gives ".".
std::string Clean(std::string_view p);
// A project folder without its \\?\ prefix when that prefixes a drive path,
// cleaned; "" stays "".
std::string NativeProject(std::string_view p);
// NativeProject lower-cased by the Unicode simple mapping, code point by code point.
std::string PathKey(std::string_view p);

enum class ChosenPathCheck { kOk, kRefused };

// The lexical half of opening a chosen codex.exe: absolute and already clean
// (backslashes only), on a drive-letter volume, last element "codex.exe" in
// any case, no ':' after the drive's, and no element ending in '.' or ' '.
// The walk over the file system (WalkedPrefixes) is the caller's.
ChosenPathCheck CheckChosenCodexPath(std::string_view p);
// Each path the walk examines, root excluded: C:\A\B\x gives C:\A, C:\A\B,
// C:\A\B\x. Meant for paths that CheckChosenCodexPath accepts.
std::vector<std::string> WalkedPrefixes(std::string_view p);

}  // namespace zarn::sys::winpath
