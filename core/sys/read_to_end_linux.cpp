/*
 * Reads the descriptor in a poll loop and hands each chunk to the sink. An eventfd, written when
 * the context ends, wakes a poll that would otherwise wait without limit. From then on a fixed
 * deadline bounds the loop, even if output keeps coming.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/sys/fd.h"
#include "core/sys/read_to_end.h"

namespace zarn::sys {
namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

base::Status ReadToEnd(int fd, const base::Context& ctx, std::chrono::milliseconds grace,
                       const ChunkSink& sink) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return OsFailure("eventfd", errno);
  // Declared after wake: stopped (and never running) before wake closes.
  base::AfterFunc notify(ctx, [&wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  });
  auto buf = std::make_unique<char[]>(kChunk);
  std::optional<base::TimePoint> until;
  for (;;) {
    if (!until && ctx.Ended()) until = base::SteadyClock::now() + grace;
    int timeout = -1;
    if (until) {
      // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as run out.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - base::SteadyClock::now());
      if (left.count() <= 0) return kErrReadAbandoned;
      timeout = static_cast<int>(left.count());
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // Once the deadline is set, wake is left out: nobody drains it, so it would stay readable and
    // make the loop spin.
    int r = ::poll(fds, until ? 1 : 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return OsFailure("poll", errno);
    }
    // Hang-up and error also lead to read, which delivers what is still buffered and then reports
    // the end or the errno.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n == 0) return base::Ok();
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return OsFailure("读取失败", errno);
    }
    ZARN_RETURN_IF_ERROR(sink(std::string_view(buf.get(), static_cast<size_t>(n))));
  }
}

}  // namespace zarn::sys
