/*
 * Checks descriptor ownership and the transfer helpers against real kernel pipes. fcntl shows
 * whether a raw number is still open after moves, release and reset. In the bulk test a reader
 * thread drains the pipe while the main thread fills it.
 */
#include "core/sys/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace zarn::sys {
namespace {

struct Pipe {
  Fd read, write;
};

Pipe MakePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesOnceAndMovesOwnership) {
  Pipe p = MakePipe();
  int raw = p.read.get();
  {
    Fd moved = std::move(p.read);
    EXPECT_FALSE(p.read);
    EXPECT_EQ(moved.get(), raw);
    Fd other;
    other = std::move(moved);
    // Two moves later the number is still open; it closes once, when the last holder leaves the
    // scope.
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  Fd w = std::move(p.write);
  int released = w.release();
  EXPECT_FALSE(w);
  EXPECT_TRUE(IsOpen(released));
  w.reset(released);
  w.reset();
  EXPECT_FALSE(IsOpen(released));
}

TEST(WriteAll, DeliversEveryByteThroughAFullPipe) {
  Pipe p = MakePipe();
  // Far beyond the pipe buffer, so writes come back short and must resume.
  std::string data(4 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 65536-byte buffer, so a lost or
  // doubled block shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      auto n = ReadSome(p.read.get(), buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      got.append(buf, *n);
    }
  });
  EXPECT_TRUE(WriteAll(p.write.get(), data).ok());
  // Without this close the reader never sees 0 and join waits forever.
  p.write.reset();
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, AClosedReaderIsAnErrorNotADeadProcess) {
  Pipe p = MakePipe();
  p.read.reset();
  base::Status st = WriteAll(p.write.get(), "lost");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ErrnoOf(st.error()), EPIPE);

  char c;
  auto r = ReadSome(-1, &c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrnoOf(r.error()), EBADF);
}

}  // namespace
}  // namespace zarn::sys
