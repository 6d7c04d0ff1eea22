/*
 * Runs ReadToEnd on real pipes through its three outcomes: end of stream, an error from the sink,
 * and the grace running out. Whether the write end is closed decides which one a test can reach,
 * so each test controls that explicitly.
 */
#include "core/sys/read_to_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/sys/fd.h"

namespace zarn::sys {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Fd read, write;
};

Pipe MakePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

TEST(ReadToEnd, DeliversEverythingUntilTheStreamEnds) {
  Pipe p = MakePipe();
  // Far more than a pipe holds by default, and 17 bytes past a multiple of the 64 KiB read buffer.
  // The writer needs its own thread, as it blocks until the reader drains the pipe.
  const std::string sent(3 * 1024 * 1024 + 17, 'x');
  std::thread writer([&] {
    ASSERT_TRUE(WriteAll(p.write.get(), sent).ok());
    // Without this the stream would not end, and the background context sets no deadline either.
    p.write.reset();
  });
  std::string got;
  base::Status s = ReadToEnd(p.read.get(), base::Context::Background(), 2s, [&](std::string_view c) {
    got.append(c);
    return base::Ok();
  });
  writer.join();
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(got, sent);
}

TEST(ReadToEnd, TheSinksErrorEndsReading) {
  static constexpr base::Sentinel kFull{"full"};
  Pipe p = MakePipe();
  ASSERT_TRUE(WriteAll(p.write.get(), "abc").ok());  // the write end stays open
  int calls = 0;
  base::Status s = ReadToEnd(p.read.get(), base::Context::Background(), 2s, [&](std::string_view) {
    ++calls;
    return base::Status(kFull);
  });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), kFull));
  EXPECT_EQ(calls, 1);
}

TEST(ReadToEnd, AfterTheContextEndsOutputIsAwaitedOnlyForTheGrace) {
  {
    // The output was already complete: it is all read, though the context ended.
    Pipe p = MakePipe();
    ASSERT_TRUE(WriteAll(p.write.get(), "tail").ok());
    p.write.reset();
    base::ScopedContext ctx(base::WithCancel(base::Context::Background()));
    // Cancelled before reading starts, so the deadline applies from the first pass.
    ctx.Cancel();
    std::string got;
    base::Status s = ReadToEnd(p.read.get(), ctx, 2s, [&](std::string_view c) {
      got.append(c);
      return base::Ok();
    });
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(got, "tail");
  }
  {
    // Someone keeps the pipe open: the reader gives up after the grace.
    Pipe p = MakePipe();
    base::ScopedContext ctx(base::WithCancel(base::Context::Background()));
    // The cancel may come before or during the wait; both must end in the same error.
    std::thread canceller([&] { ctx.Cancel(); });
    base::Status s = ReadToEnd(p.read.get(), ctx, 50ms, [](std::string_view) { return base::Ok(); });
    canceller.join();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::Is(s.error(), kErrReadAbandoned));
  }
}

}  // namespace
}  // namespace zarn::sys
