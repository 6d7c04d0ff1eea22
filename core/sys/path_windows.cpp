/*
 * Gives the general path functions their Windows meaning. Tests, cleaning and project keys go
 * straight to winpath; joining and splitting are worked out here on top of its volume and cleaning
 * rules.
 */
#include "core/sys/path.h"
#include "core/sys/path_windows_rules.h"

// Windows paths: the rules of path_windows_rules.h, tested on every platform.
namespace zarn::sys::path {

bool IsAbs(std::string_view p) { return winpath::IsAbs(p); }

std::string Clean(std::string_view p) { return winpath::Clean(p); }

std::string NativeProject(std::string_view p) { return winpath::NativeProject(p); }

std::string PathKey(std::string_view p) { return winpath::PathKey(p); }

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('\\');
  joined.append(b);
  return Clean(joined);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  const size_t vol = winpath::VolumeName(p).size();
  std::string_view rest = p.substr(vol);
  while (!rest.empty() && (rest.back() == '\\' || rest.back() == '/')) rest.remove_suffix(1);
  if (rest.empty()) return vol < p.size() ? "\\" : ".";
  size_t sep = rest.find_last_of("\\/");
  if (sep != std::string_view::npos) rest.remove_prefix(sep + 1);
  return std::string(rest);
}

std::string Dir(std::string_view p) {
  const std::string vol = winpath::VolumeName(p);
  std::string_view rest = p.substr(vol.size());
  size_t sep = rest.find_last_of("\\/");
  // The trailing separator stays so that a root survives: C:\a gives "\" and so C:\, while an
  // empty dir would clean to ".".
  std::string_view dir = sep == std::string_view::npos ? std::string_view() : rest.substr(0, sep + 1);
  std::string out = Clean(std::string(dir));
  if (out == "." && !vol.empty()) return vol + ".";
  return vol + out;
}

}  // namespace zarn::sys::path
