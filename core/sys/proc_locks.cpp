#include "core/sys/proc_locks.h"

#include <charconv>

namespace zarn::sys {
namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
bool Number(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// "fe:00:10953120": major and minor in hex, the inode in decimal.
bool FileOf(std::string_view s, FileLock& l) {
  if (s == "<none>:0") return true;
  size_t a = s.find(':');
  if (a == std::string_view::npos) return false;
  size_t b = s.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  if (!Number(s.substr(0, a), l.major, 16) || !Number(s.substr(a + 1, b - a - 1), l.minor, 16) ||
      !Number(s.substr(b + 1), l.inode)) {
    return false;
  }
  l.hasFile = true;
  return true;
}

std::optional<FileLock> ParseLine(std::string_view line) {
  std::vector<std::string_view> f = Fields(line);
  // "1:" ["->"] KIND ... ACCESS PID DEV:INODE START END
  if (f.size() < 7 || f[0].size() < 2 || f[0].back() != ':') return std::nullopt;
  uint64_t ordinal = 0;
  if (!Number(f[0].substr(0, f[0].size() - 1), ordinal)) return std::nullopt;
  FileLock l;
  size_t at = 1;
  if (f[at] == "->") {
    l.waiting = true;
    ++at;
  }
  l.kind = std::string(f[at]);
  // The flavour words between kind and access vary by kind and kernel, so
  // the file field, three from the end, anchors the rest.
  size_t file = f.size() - 3;
  if (file < at + 3) return std::nullopt;
  if (!FileOf(f[file], l) || !Number(f[file - 1], l.pid)) return std::nullopt;
  l.access = std::string(f[file - 2]);
  return l;
}

}  // namespace

std::vector<FileLock> ParseProcLocks(std::string_view text) {
  std::vector<FileLock> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    if (auto l = ParseLine(text.substr(i, nl - i))) out.push_back(std::move(*l));
    i = nl + 1;
  }
  return out;
}

std::optional<DeviceNumber> ParseMountDevice(std::string_view mountinfo, uint64_t mountId) {
  size_t i = 0;
  while (i < mountinfo.size()) {
    size_t nl = mountinfo.find('\n', i);
    if (nl == std::string_view::npos) nl = mountinfo.size();
    std::vector<std::string_view> f = Fields(mountinfo.substr(i, nl - i));
    i = nl + 1;
    // "36 35 98:0 /root /mnt ...": mount id, parent id, major:minor in decimal.
    uint64_t id = 0;
    if (f.size() < 3 || !Number(f[0], id) || id != mountId) continue;
    size_t colon = f[2].find(':');
    DeviceNumber d;
    if (colon == std::string_view::npos || !Number(f[2].substr(0, colon), d.major) ||
        !Number(f[2].substr(colon + 1), d.minor)) {
      return std::nullopt;
    }
    return d;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseStatGroup(std::string_view stat) {
  // The command name may hold spaces and parentheses: fields start after the last ")".
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> f = Fields(stat.substr(close + 1));
  // state, ppid, pgrp
  if (f.size() < 3) return std::nullopt;
  int64_t group = 0;
  if (!Number(f[2], group)) return std::nullopt;
  return group;
}

}  // namespace zarn::sys
