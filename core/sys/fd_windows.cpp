/*
 * Does the descriptor work with Win32 handles: closing, reading, writing and turning error codes
 * into kinds and messages. Lengths are capped at kMaxChunk to fit a DWORD; WriteAll loops over the
 * pieces, while a read returns after one call. Reaching the end counts as 0 bytes, as with POSIX
 * read, and other failures keep the Windows code in an OsError.
 */
#include <string>

#include "core/sys/fd.h"
#include "core/sys/internal/os_kind.h"
#include "core/sys/internal/win.h"

namespace zarn::sys {
namespace {

// ReadFile and WriteFile take a DWORD count.
constexpr size_t kMaxChunk = 1u << 30;

}  // namespace

void Fd::reset(NativeFile fd) {
  if (fd_ != kNoFile && fd_ != fd) ::CloseHandle(fd_);
  fd_ = fd;
}

OsKind KindOfCode(int code) {
  // Codes travel as int; the cast back makes one with the high bit set match its unsigned
  // constant.
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return OsKind::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return OsKind::kExists;
    case internal::kErrorReparseRefused:
    case ERROR_CANT_ACCESS_FILE: return OsKind::kLink;
    case ERROR_DIRECTORY: return OsKind::kNotFolder;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return OsKind::kInvalid;
    case ERROR_LOCK_VIOLATION: return OsKind::kLockViolation;
    default: return OsKind::kOther;
  }
}

base::Error OsFailure(std::string_view what, int code) {
  std::string text(what);
  text += "（Windows 错误 ";
  text += std::to_string(static_cast<unsigned long>(code));
  text += "）";
  return base::WithDetail(std::move(text), std::make_shared<OsError>(code));
}

// Windows has no SIGPIPE: a write to a closed pipe fails with ERROR_NO_DATA.
void IgnoreSigpipe() {}

base::Status WriteAll(NativeFile fd, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // 2.5 GiB goes out as two requests of 1 GiB and one of half a GiB.
    DWORD want = static_cast<DWORD>(data.size() < kMaxChunk ? data.size() : kMaxChunk);
    if (!::WriteFile(fd, data.data(), want, &n, nullptr)) return internal::LastFailure("写入失败");
    data.remove_prefix(n);
  }
  return base::Ok();
}

base::Result<size_t> ReadSome(NativeFile fd, char* buf, size_t n) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
  if (::ReadFile(fd, buf, want, &got, nullptr)) return static_cast<size_t>(got);
  // Taken at once, since a later API call may overwrite it.
  DWORD err = ::GetLastError();
  // The writer of a pipe has closed its end: the stream is over.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
  return OsFailure("读取失败", static_cast<int>(err));
}

base::Result<size_t> ReadAt(NativeFile fd, char* buf, size_t n, uint64_t offset) {
  OVERLAPPED at{};
  // The offset is split in halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
  if (::ReadFile(fd, buf, want, &got, &at)) return static_cast<size_t>(got);
  DWORD err = ::GetLastError();
  // With an explicit offset, a synchronous read at or past the end fails with this code instead of
  // succeeding with 0 bytes.
  if (err == ERROR_HANDLE_EOF) return size_t{0};
  return OsFailure("读取失败", static_cast<int>(err));
}

}  // namespace zarn::sys
