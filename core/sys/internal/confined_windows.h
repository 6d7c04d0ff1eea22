// What the confined folder files share on Windows: opens relative to a
// folder handle and the owner-only descriptor of created files. Internal
// to core/sys.
#pragma once

#include <windows.h>

#include <string_view>

#include "core/sys/fd.h"

namespace zarn::sys::internal {

inline constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One element: not "", "." or "..", and no '/', '\', ':' or NUL.
bool PlainElement(std::string_view name);

// Opens (or with FILE_CREATE creates) `name` relative to the folder handle
// through NtCreateFile, a reparse point itself rather than its target,
// every share mode granted; a Windows error code on failure.
DWORD OpenBelow(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG options, Fd& out,
                ULONG disposition = 1 /* FILE_OPEN */, PSECURITY_DESCRIPTOR sd = nullptr);

// The token user alone, full access; P keeps inherited entries out.
struct OwnerOnlyFile {
  PSECURITY_DESCRIPTOR sd = nullptr;
  OwnerOnlyFile() = default;
  OwnerOnlyFile(const OwnerOnlyFile&) = delete;
  OwnerOnlyFile& operator=(const OwnerOnlyFile&) = delete;
  ~OwnerOnlyFile();
  bool Make();
};

}  // namespace zarn::sys::internal
