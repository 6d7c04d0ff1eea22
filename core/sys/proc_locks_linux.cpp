#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/proc_locks.h"

namespace zarn::sys {
namespace {

constexpr size_t kMaxProcText = 16 * 1024 * 1024;
constexpr size_t kBuffer = 65536;

// Reads a whole /proc file. Read i asks for at most asks[i] bytes (the
// buffer's size past the end of asks); `got` receives what each read gave.
base::Result<std::string> ReadAll(const std::string& path, const std::vector<size_t>& asks = {},
                                  std::vector<size_t>* got = nullptr) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return OsFailure("无法读取 " + path, errno);
  std::string out;
  std::vector<char> buf(kBuffer);
  for (size_t read = 0;; ++read) {
    size_t ask = read < asks.size() ? std::clamp<size_t>(asks[read], 1, kBuffer) : kBuffer;
    ZARN_ASSIGN_OR_RETURN(size_t n, ReadSome(fd.get(), buf.data(), ask));
    if (n == 0) return out;
    if (got != nullptr) got->push_back(n);
    out.append(buf.data(), n);
    if (out.size() > kMaxProcText) return OsFailure("内容过长：" + path, EFBIG);
  }
}

// The kernel fills each read of /proc/locks in one pass under its lock, at
// most a page, and starts the next pass by position: a lock released between
// two passes shifts the rest back, and the lock just past the cut, held all
// along, is skipped. So a table longer than one pass is read a second time
// with its cuts half a pass away from the first read's, and the lines of
// both are kept: a lock is lost only if it sat at a cut both times.
constexpr size_t kOnePass = 4096 - 256;  // a pass that stops this short reached the end; no line nears 256 bytes

void KeepNewLines(std::string_view text, std::set<std::string, std::less<>>& seen, std::string& out) {
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(i, nl - i);
    // The ordinal is the line's place in the read, not part of the lock.
    size_t colon = line.find(':');
    if (!line.empty() && seen.emplace(colon == std::string_view::npos ? line : line.substr(colon + 1)).second) {
      out.append(line);
      out.push_back('\n');
    }
    i = nl + 1;
  }
}

}  // namespace

base::Result<std::string> ReadProcLocks() {
  std::vector<size_t> pieces;
  ZARN_ASSIGN_OR_RETURN(std::string first, ReadAll("/proc/locks", {}, &pieces));
  if (pieces.size() <= 1 && (pieces.empty() || pieces[0] < kOnePass)) return first;
  // Half a first pass, then whole passes: every cut falls about half a page
  // from the first read's cuts.
  ZARN_ASSIGN_OR_RETURN(std::string second, ReadAll("/proc/locks", {std::max<size_t>(pieces[0] / 2, 1)}));
  std::string kept;
  std::set<std::string, std::less<>> seen;
  KeepNewLines(first, seen, kept);
  KeepNewLines(second, seen, kept);
  return kept;
}

std::optional<uint64_t> MountIdOf(NativeFile fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 || (stx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return stx.stx_mnt_id;
}

base::Result<std::string> ReadMountInfo() { return ReadAll("/proc/self/mountinfo"); }

std::optional<DeviceNumber> LockDeviceOf(NativeFile fd) {
  std::optional<uint64_t> mount = MountIdOf(fd);
  if (!mount) return std::nullopt;
  auto text = ReadMountInfo();
  if (!text.ok()) return std::nullopt;
  return ParseMountDevice(*text, *mount);
}

std::optional<int64_t> ProcessGroupOf(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return std::nullopt;
  return ParseStatGroup(*text);
}

}  // namespace zarn::sys
