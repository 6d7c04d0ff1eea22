#include "core/sys/path_windows_rules.h"

#include <algorithm>

#include "core/sys/internal/simple_lower.h"

namespace zarn::sys::winpath {
namespace {

constexpr std::string_view kCodexExe = "codex.exe";
constexpr std::string_view kLongPrefix = R"(\\?\)";

bool IsSep(char c) { return c == '\\' || c == '/'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// s begins with prefix, ignoring ASCII case and treating both separators as
// one; a longer s must continue with a separator.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsSep(prefix[i])) {
      if (!IsSep(s[i])) return false;
    } else if (Upper(prefix[i]) != Upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsSep(s[prefix.size()]);
}

// The volume of a UNC path ends before the second separator after the host's start.
size_t UncLen(std::string_view p, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < p.size(); ++i) {
    if (IsSep(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

size_t VolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !IsSep(p[0])) return 0;
  if (HasPrefixFold(p, R"(\\.\UNC)")) return UncLen(p, 8);
  if (HasPrefixFold(p, R"(\\.)") || HasPrefixFold(p, R"(\\?)") || HasPrefixFold(p, R"(\??)")) {
    if (p.size() == 3) return 3;
    // The element after the device prefix belongs to the volume.
    auto sep = std::find_if(p.begin() + 4, p.end(), IsSep);
    return static_cast<size_t>(sep - p.begin());
  }
  if (p.size() >= 2 && IsSep(p[1])) return UncLen(p, 2);
  return 0;
}

std::string FromSlash(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

bool IsDriveVolume(std::string_view p) {
  return VolumeLen(p) == 2 && IsLetter(p[0]);
}

}  // namespace

bool IsAbs(std::string_view p) {
  size_t vol = VolumeLen(p);
  if (vol == 0) return false;
  if (IsSep(p[0]) && IsSep(p[1])) return true;  // UNC and device paths
  return vol < p.size() && IsSep(p[vol]);
}

std::string VolumeName(std::string_view p) { return FromSlash(std::string(p.substr(0, VolumeLen(p)))); }

std::string Clean(std::string_view original) {
  const size_t vol_len = VolumeLen(original);
  std::string_view p = original.substr(vol_len);
  if (p.empty()) {
    if (vol_len > 1 && IsSep(original[0]) && IsSep(original[1])) return FromSlash(std::string(original));
    return std::string(original) + ".";
  }
  const bool rooted = IsSep(p[0]);
  const size_t n = p.size();
  std::string out;
  out.reserve(n + 2);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('\\');
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSep(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || IsSep(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || IsSep(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !IsSep(p[r]); ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out = ".";

  // Cleaning must not turn a relative path into one with a volume: a/../c:
  // would become the drive path c:, \a\..\??\c:\x the device path \??\c:\x.
  bool changed = out.size() > n || out != p.substr(0, out.size());
  if (vol_len == 0 && changed) {
    size_t first_sep = out.find('\\');
    if (out.substr(0, first_sep).find(':') != std::string::npos) {
      out.insert(0, ".\\");
    } else if (out.size() >= 3 && out[0] == '\\' && out[1] == '?' && out[2] == '?') {
      out.insert(0, "\\.");
    }
  }
  return FromSlash(std::string(original.substr(0, vol_len))) + out;
}

std::string NativeProject(std::string_view p) {
  if (p.empty()) return "";
  if (p.size() > 3 && p.substr(0, kLongPrefix.size()) == kLongPrefix) {
    std::string_view rest = p.substr(kLongPrefix.size());
    if (IsAbs(rest) && IsDriveVolume(rest)) return Clean(rest);
  }
  return Clean(p);
}

std::string PathKey(std::string_view p) { return internal::SimpleLowerUtf8(NativeProject(p)); }

ChosenPathCheck CheckChosenCodexPath(std::string_view p) {
  constexpr ChosenPathCheck kRefused = ChosenPathCheck::kRefused;
  if (p.find('\0') != std::string_view::npos) return kRefused;
  if (!IsAbs(p) || Clean(p) != p) return kRefused;
  if (!IsDriveVolume(p)) return kRefused;
  std::string_view last = p.substr(p.rfind('\\') + 1);
  if (last.size() != kCodexExe.size() ||
      !std::equal(last.begin(), last.end(), kCodexExe.begin(),
                  [](char a, char b) { return Upper(a) == Upper(b); })) {
    return kRefused;
  }
  if (p.find(':', 2) != std::string_view::npos) return kRefused;  // alternate data streams
  // Windows drops a trailing dot or blank from a name, so such an element
  // would name another file than the one shown.
  for (const std::string& walked : WalkedPrefixes(p)) {
    char end = walked.back();
    if (end == '.' || end == ' ') return kRefused;
  }
  return ChosenPathCheck::kOk;
}

std::vector<std::string> WalkedPrefixes(std::string_view p) {
  std::vector<std::string> out;
  size_t root = VolumeLen(p);
  if (root < p.size() && IsSep(p[root])) ++root;
  for (size_t i = root; i < p.size(); ++i) {
    if (IsSep(p[i]) && i > root && !IsSep(p[i - 1])) out.emplace_back(p.substr(0, i));
  }
  if (p.size() > root && !IsSep(p.back())) out.emplace_back(p);
  return out;
}

}  // namespace zarn::sys::winpath
