/*
 * The folder is opened once, and the file system type, real path and identity are then all read
 * from that descriptor, so they describe the same folder even if the path is replaced meanwhile.
 * The kernel's path for the descriptor must equal the cleaned input byte for byte, which is how a
 * link at any level is noticed.
 */
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>

#include "core/sys/fd.h"
#include "core/sys/file_identity.h"
#include "core/sys/folder_pin.h"
#include "core/sys/internal/remote_fs.h"
#include "core/sys/path.h"

namespace zarn::sys {
namespace {

constexpr int64_t kUnixToFiletime = 116444736000000000;  // 100 ns steps from 1601 to 1970

}  // namespace

base::Result<std::string> FolderPinText(std::string_view path) {
  if (!path::IsAbs(path) || path.find('\0') != std::string_view::npos) return kErrFolderPin;
  std::string clean = path::Clean(path);
  Fd fd(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return kErrFolderPin;
  struct statfs fs{};
  if (::fstatfs(fd.get(), &fs) != 0 || internal::IsRemoteFileSystem(static_cast<uint64_t>(fs.f_type))) {
    return kErrFolderPin;
  }
  std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  // readlink adds no terminator and cuts long paths silently, so a completely filled buffer is
  // refused as possibly truncated.
  std::string final(4096, '\0');
  ssize_t n = ::readlink(proc.c_str(), final.data(), final.size());
  if (n <= 0 || static_cast<size_t>(n) >= final.size()) return kErrFolderPin;
  final.resize(static_cast<size_t>(n));
  if (final != clean) return kErrFolderPin;  // reached through a link
  auto id = IdentityOf(fd.get());
  if (!id.ok() || !id->folder) return kErrFolderPin;
  // Moves Unix time to the 1601 epoch: createdNs 0 gives 0x19db1ded53e8000, printed as
  // "19db1de:d53e8000".
  uint64_t created = static_cast<uint64_t>(id->createdNs / 100 + kUnixToFiletime);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%x:%x:%x:%x:%x", static_cast<unsigned>(id->volume & 0xffffffffu),
                static_cast<unsigned>(id->index >> 32), static_cast<unsigned>(id->index & 0xffffffffu),
                static_cast<unsigned>(created >> 32), static_cast<unsigned>(created & 0xffffffffu));
  return std::string(buf);
}

}  // namespace zarn::sys
