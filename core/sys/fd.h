// Open files: an owning handle (a descriptor on Linux, a HANDLE on
// Windows), whole writes, plain and positioned reads.
//
//   ZARN_ASSIGN_OR_RETURN(sys::Fd fd, dir.OpenRead("state.json"));
//   ZARN_RETURN_IF_ERROR(sys::WriteAll(out.get(), "line\n"));
//   ZARN_ASSIGN_OR_RETURN(size_t n, sys::ReadSome(in.get(), buf, sizeof buf));  // 0: end
//
// An Fd is owned by one thread at a time; the free functions are thread-safe.
// Failures carry an OsError detail with the platform's code: errno on Linux,
// GetLastError's value on Windows (ErrnoOf reads it; KindOf classifies it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sys/native.h"

namespace zarn::sys {

// Owns one descriptor and closes it on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(NativeFile fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  NativeFile get() const { return fd_; }
  // Gives up ownership; the caller closes the descriptor.
  NativeFile release() {
    NativeFile fd = fd_;
    fd_ = kNoFile;
    return fd;
  }
  // Closes the current descriptor (if any) and takes fd.
  void reset(NativeFile fd = kNoFile);
  explicit operator bool() const { return fd_ != kNoFile; }

 private:
  NativeFile fd_ = kNoFile;
};

// The platform's code behind an OS failure.
class OsError final : public base::ErrorDetail {
 public:
  explicit OsError(int code) : code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The platform code carried by err (or anything it wraps); 0 when none.
int ErrnoOf(const base::Error& err);

// What an OS failure means, the same on every platform.
enum class OsKind {
  kNone,           // no OS failure carried
  kNotFound,       // ENOENT; ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
  kExists,         // EEXIST; ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS
  kLink,           // ELOOP; a reparse point refused
  kNotFolder,      // ENOTDIR; ERROR_DIRECTORY
  kInvalid,        // EINVAL; ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER
  kLockViolation,  // Windows only: ERROR_LOCK_VIOLATION (33), a byte-range lock held
  kOther,
};
OsKind KindOf(const base::Error& err);
// An error "<what>（<ERRNO NAME>）" carrying OsError(code); on Windows
// "<what>（Windows 错误 N）".
base::Error OsFailure(std::string_view what, int code);

// Ignores SIGPIPE process-wide, so that a write to a closed pipe or socket
// fails with EPIPE instead of ending the program. Idempotent.
void IgnoreSigpipe();

// Writes all of data, retrying on EINTR and short writes.
base::Status WriteAll(NativeFile fd, std::string_view data);
// Reads up to n bytes, retrying on EINTR; 0 means end of stream (a pipe
// whose writer has gone included).
base::Result<size_t> ReadSome(NativeFile fd, char* buf, size_t n);
// Reads up to n bytes at offset; 0 means end of file. On Windows the file
// position moves too: use it on files that are only read this way.
base::Result<size_t> ReadAt(NativeFile fd, char* buf, size_t n, uint64_t offset);

}  // namespace zarn::sys
