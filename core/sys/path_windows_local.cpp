/*
 * Decides from the text alone whether a relative path stays below its base on Windows. IsLocal
 * splits the path at either separator, passes the elements to IsReservedName until one is refused,
 * and consults Clean only when dot elements occur.
 */
#include "core/sys/path_windows_local.h"

#include <string>

#include "core/sys/path_windows_rules.h"

namespace zarn::sys::winpath {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool IsReservedBase(std::string_view name) {
  if (name.size() == 3) {
    for (std::string_view dev : {"CON", "PRN", "AUX", "NUL"}) {
      if (EqualFold(name, dev)) return true;
    }
    return false;
  }
  if (name.size() >= 4 && (EqualFold(name.substr(0, 3), "COM") || EqualFold(name.substr(0, 3), "LPT"))) {
    std::string_view rest = name.substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // A superscript digit takes two bytes in UTF-8, so the one-byte test above cannot match it and
    // the whole remainder is compared.
    return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
  }
  return EqualFold(name, "CONIN$") || EqualFold(name, "CONOUT$");
}

}  // namespace

bool IsReservedName(std::string_view element) {
  std::string_view base = element;
  // Cutting comes before trimming: "nul .tar.gz" becomes "nul " and then "nul", whereas the other
  // order would keep the blank.
  size_t cut = base.find_first_of(".:");
  if (cut != std::string_view::npos) base = base.substr(0, cut);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return IsReservedBase(base);
}

bool IsLocal(std::string_view p) {
  if (p.empty() || IsSep(p[0])) return false;
  if (p.find(':') != std::string_view::npos) return false;
  bool dots = false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    std::string_view part = p.substr(i, j - i);
    if (part == "." || part == "..") dots = true;
    if (IsReservedName(part)) return false;
    i = j + 1;
  }
  if (dots) {
    std::string clean = Clean(p);
    // a/../../b cleans to ..\b and is refused; the backslash in the prefix lets ./..x pass, as ..x
    // is an ordinary name.
    if (clean == ".." || clean.rfind("..\\", 0) == 0) return false;
  }
  return true;
}

}  // namespace zarn::sys::winpath
