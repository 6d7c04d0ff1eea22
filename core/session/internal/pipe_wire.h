// The app-server wire over a child's two pipes.
//
// Not thread-safe: the writer end belongs to the client's writer task, the
// reader end to its reader task.
#pragma once

#include "core/session/internal/client.h"
#include "core/sys/fd.h"

namespace zarn::session {

class PipeOut : public OutStream {
 public:
  explicit PipeOut(sys::Fd fd) : fd_(std::move(fd)) {}
  base::Status Write(std::string_view data) override { return sys::WriteAll(fd_.get(), data); }
  void Close() override { fd_.reset(); }

 private:
  sys::Fd fd_;
};

class PipeIn : public InStream {
 public:
  explicit PipeIn(sys::Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return sys::ReadSome(fd_.get(), buf, n); }

 private:
  sys::Fd fd_;
};

}  // namespace zarn::session
