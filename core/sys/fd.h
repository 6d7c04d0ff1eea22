// File descriptors: an owning handle, whole writes, plain reads.
//
//   sys::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) ...
//   ZARN_RETURN_IF_ERROR(sys::WriteAll(out.get(), "line\n"));
//   ZARN_ASSIGN_OR_RETURN(size_t n, sys::ReadSome(in.get(), buf, sizeof buf));  // 0: end
//
// An Fd is owned by one thread at a time; the free functions are thread-safe.
// Failures carry an OsError detail with the errno value (ErrnoOf reads it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::sys {

// Owns one descriptor and closes it on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Gives up ownership; the caller closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any) and takes fd.
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The errno value behind an OS failure.
class OsError final : public base::ErrorDetail {
 public:
  explicit OsError(int code) : code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The errno value carried by err (or anything it wraps); 0 when none.
int ErrnoOf(const base::Error& err);
// An error "<what>（<ERRNO NAME>）" carrying OsError(code).
base::Error OsFailure(std::string_view what, int code);

// Ignores SIGPIPE process-wide, so that a write to a closed pipe or socket
// fails with EPIPE instead of ending the program. Idempotent.
void IgnoreSigpipe();

// Writes all of data, retrying on EINTR and short writes.
base::Status WriteAll(int fd, std::string_view data);
// Reads up to n bytes, retrying on EINTR; 0 means end of stream.
base::Result<size_t> ReadSome(int fd, char* buf, size_t n);

}  // namespace zarn::sys
