#include <windows.h>

#include <cstdio>

#include "core/update/internal/staging.h"

namespace zarn::update {

std::string identity(sys::NativeFile fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(fd, &info)) return "";
  // A folder or a reparse point has no identity: neither can be a staged file.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return "";
  char buf[kIdentityChars + 1];
  std::snprintf(buf, sizeof buf, "%08lx%08lx%08lx%08lx%08lx", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                info.nFileIndexLow, info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime);
  return std::string(buf, kIdentityChars);
}

}  // namespace zarn::update
