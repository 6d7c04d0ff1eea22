#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/sys/fd.h"
#include "core/sys/link_stat.h"

namespace zarn::sys {
namespace {

bool Invalid(std::string_view path) { return path.empty() || path.find('\0') != std::string_view::npos; }

}  // namespace

base::Result<std::optional<LinkStat>> InspectNoFollow(std::string_view path) {
  if (Invalid(path)) return OsFailure("路径无效", EINVAL);
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<LinkStat>();
    return OsFailure("无法读取文件信息", errno);
  }
  LinkStat out;
  if (S_ISREG(st.st_mode)) {
    out.kind = LinkStat::Kind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = LinkStat::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = LinkStat::Kind::kLink;
  }
  out.size = static_cast<int64_t>(st.st_size);
  out.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.mode = static_cast<uint32_t>(st.st_mode);
  return std::optional<LinkStat>(out);
}

base::Result<std::string> ResolveLinks(std::string_view path) {
  if (Invalid(path)) return OsFailure("路径无效", EINVAL);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!real) return OsFailure("无法解析路径", errno);
  return std::string(real.get());
}

}  // namespace zarn::sys
