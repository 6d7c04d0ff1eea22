/*
 * Inspects a path through a handle opened on the entry itself, and resolves links through a handle
 * opened on their target. InspectNoFollow combines three queries on one handle (times and
 * attributes, size, reparse tag) and maps them to POSIX-style kind, mode and Unix time.
 * ResolveLinks lets the system follow the links and asks the handle for its final path.
 */
#include "core/sys/internal/win.h"

#include "core/sys/files.h"
#include "core/sys/internal/confined_windows.h"
#include "core/sys/link_stat.h"

namespace zarn::sys {
namespace {

using internal::Wide;

// The POSIX type and permission bits that LinkStat::mode carries.
constexpr uint32_t kRegularMode = 0100000;
constexpr uint32_t kFolderMode = 0040000;
constexpr uint32_t kLinkMode = 0120000;
// 11'644'473'600 seconds between the two epochs, times 10'000'000 ticks.
constexpr int64_t k1601To1970In100ns = 116'444'736'000'000'000;

bool Invalid(std::string_view path) { return path.empty() || path.find('\0') != std::string_view::npos; }

}  // namespace

// The backup-semantics flag is needed because CreateFileW does not open folders without it.
base::Result<std::optional<LinkStat>> InspectNoFollow(std::string_view path) {
  if (Invalid(path)) return OsFailure("路径无效", ERROR_INVALID_NAME);
  // The entry itself: a reparse point is opened, not what it names.
  Fd h = internal::Own(::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, internal::kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                     nullptr));
  if (!h) {
    DWORD err = ::GetLastError();
    // A missing last element and a missing folder on the way both count as nothing there.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<LinkStat>();
    return OsFailure("无法读取文件信息", static_cast<int>(err));
  }
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard) ||
      !::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return internal::LastFailure("无法读取文件信息");
  }
  LinkStat out;
  const DWORD attrs = basic.FileAttributes;
  // Only name surrogates, such as symbolic links and junctions, count as links. Other reparse
  // points fall through and are judged by their attributes.
  const bool surrogate = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
  const bool readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  // Tested before the folder attribute, because a link to a folder carries both.
  if (surrogate) {
    out.kind = LinkStat::Kind::kLink;
    out.mode = kLinkMode | 0777;
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.kind = LinkStat::Kind::kDirectory;
    out.mode = kFolderMode | 0777;
  } else if ((attrs & FILE_ATTRIBUTE_DEVICE) == 0) {
    out.kind = LinkStat::Kind::kRegular;
    // Only regular files reflect the read-only attribute; folders and links get 0777. A device
    // keeps kOther and mode 0.
    out.mode = kRegularMode | (readOnly ? 0444 : 0666);
  }
  out.size = standard.EndOfFile.QuadPart;
  // Ticks of 100 ns since 1601 become Unix nanoseconds: 10 ticks past the 1970 value give 1000.
  out.modifiedNs = (basic.LastWriteTime.QuadPart - k1601To1970In100ns) * 100;
  out.changeTime = basic.ChangeTime.QuadPart;
  return std::optional<LinkStat>(out);
}

base::Result<std::string> ResolveLinks(std::string_view path) {
  if (Invalid(path)) return OsFailure("路径无效", ERROR_INVALID_NAME);
  // Opened through every link on the way; the handle then names the real object.
  Fd h = internal::Own(::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, internal::kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return internal::LastFailure("无法解析路径");
  return FinalPath(h.get());
}

}  // namespace zarn::sys
